/*
 * Plays the server side of the FUSE protocol in process. The constructor mounts the folder and
 * starts a thread, which takes requests from the device one at a time and replies to each by its
 * unique id, except for reads it leaves hanging and messages that need no reply. A test checks
 * mounted() first, then watches stalled() to learn that a reader is stuck. The destructor stops
 * the thread before it takes the mount down.
 */
#pragma once
// A file system of one file, "clip.mp4", that answers its first `answered` bytes and then
// stops answering in the middle of the file: a share whose server went away while a video
// played. Served from /dev/fuse by a thread of the test (root only); every read past
// `answered` waits until the file system ends.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class StallingFileSystem {
 public:
  StallingFileSystem(const std::filesystem::path& at, std::uint64_t size, std::uint64_t answered)
      : at_(at), size_(size), answered_(answered) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    // The mount is tied to the open device by its descriptor number. rootmode is octal: 40000 is
    // the directory type bit.
    const std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("stalling", at_.c_str(), "fuse.stalling", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    // Started only after a successful mount, so a joinable thread tells the destructor that there
    // is something to stop.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The byte in the pipe wakes the poll and the join ends all use of fd_ before
  // it is closed. A detaching unmount works even while a stalled read keeps the file busy, and
  // closing the device then ends the connection, which makes the waiting reads fail.
  ~StallingFileSystem() {
    if (thread_.joinable()) {
      [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  StallingFileSystem(const StallingFileSystem&) = delete;
  StallingFileSystem& operator=(const StallingFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Reads asked for past the answered part, all waiting.
  int stalled() const { return stalled_.load(); }

 private:
  static constexpr std::uint64_t kFile = 2;

  // The block count is in units of 512 bytes, rounded up: a size of 1000 gives (1000 + 511) / 512
  // = 2 blocks.
  fuse_attr attr_of(std::uint64_t node) const {
    fuse_attr a{};
    a.ino = node;
    a.nlink = 1;
    a.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
      a.mode = S_IFDIR | 0755;
    } else {
      a.mode = S_IFREG | 0644;
      a.size = size_;
      a.blocks = (size_ + 511) / 512;
    }
    return a;
  }

  // Header and data must reach the device in a single write, and the length in the header counts
  // both: 100 bytes of data after the 16-byte header give 116. Callers pass a positive errno,
  // which the protocol wants negated.
  void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t len = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + len);
    fuse_out_header h{static_cast<std::uint32_t>(out.size()), -error, unique};
    std::memcpy(out.data(), &h, sizeof h);
    if (len) std::memcpy(out.data() + sizeof h, data, len);
    [[maybe_unused]] auto n = ::write(fd_, out.data(), out.size());
  }

  void serve() {
    // Has to hold the largest request whole, since the kernel refuses a read into too small a
    // buffer. 2 MiB is well above the 128 KiB max_write agreed on in FUSE_INIT.
    std::vector<char> buf(1u << 21);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // An interrupted poll leaves both revents at zero, so the checks below fall through to
      // another round.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        // ENOENT means the request was withdrawn before it could be read, so the loop goes on.
        // Other errors, such as ENODEV after an unmount, end the thread.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        return;
      }
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, arg, sizeof init);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          // Both sides speak the lower of the two minor versions.
          out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
          out.max_background = 16;
          out.congestion_threshold = 12;
          out.max_write = 128 * 1024;
          out.time_gran = 1;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != FUSE_ROOT_ID || std::strcmp(arg, "clip.mp4") != 0) {
            reply(in.unique, ENOENT);
            break;
          }
          fuse_entry_out e{};
          e.nodeid = kFile;
          e.generation = 1;
          e.attr = attr_of(kFile);
          reply(in.unique, 0, &e, sizeof e);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out a{};
          a.attr = attr_of(in.nodeid);
          reply(in.unique, 0, &a, sizeof a);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out o{};
          o.fh = 1;
          o.open_flags = FOPEN_DIRECT_IO;  // every read reaches this file system, none the cache
          reply(in.unique, 0, &o, sizeof o);
          break;
        }
        case FUSE_READ: {
          fuse_read_in r;
          std::memcpy(&r, arg, sizeof r);
          // Leaving out the reply is what stalls the reader. The loop itself goes on, so other
          // requests are still served.
          if (r.offset >= answered_) {
            ++stalled_;  // never answered
            break;
          }
          // The smallest of the bytes asked for, the bytes left in the file and the bytes left to
          // answer. With size 1000 and answered 600, a read of 4096 at 500 gives min(4096, 500,
          // 100) = 100, and the next one at 600 stalls. The inner min keeps the subtraction from
          // wrapping when the offset lies past the end; the check above does so for answered_.
          std::uint64_t len = std::min<std::uint64_t>({r.size, size_ - std::min(size_, r.offset), answered_ - r.offset});
          std::vector<char> data(len);
          // Each byte depends on its place in the file alone, so the content is the same however
          // the reads are split: offset 40 gives 280, kept as 24.
          for (std::uint64_t i = 0; i < len; ++i) data[i] = static_cast<char>((r.offset + i) * 7);
          reply(in.unique, 0, data.data(), data.size());
          break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(in.unique, 0);
          break;
        // Forget messages take no reply. Ignoring an interrupt leaves the read it names waiting.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
        case FUSE_DESTROY:
          break;
        // An error reply lets the caller of an operation not served here go on instead of hanging.
        default:
          reply(in.unique, ENOSYS);
      }
    }
  }

  std::filesystem::path at_;
  std::uint64_t size_, answered_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool mounted_ = false;
  std::string why_;
  // Raised by the serving thread and read by the test's thread, hence atomic.
  std::atomic<int> stalled_{0};
  std::thread thread_;
};

}  // namespace qv::test
