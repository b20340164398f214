#include "shell/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "platform/mounts.hpp"
#include "shell/assets.hpp"

namespace qv::shell {

LocalFile::LocalFile(LocalFile&& o) noexcept { *this = std::move(o); }
LocalFile& LocalFile::operator=(LocalFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    status = o.status;
    fd = o.release_fd();
    size = o.size;
    offset = o.offset;
    length = o.length;
    content_type = std::move(o.content_type);
    content_range = std::move(o.content_range);
    error = std::move(o.error);
  }
  return *this;
}
LocalFile::~LocalFile() {
  if (fd >= 0) ::close(fd);
}
int LocalFile::release_fd() {
  int f = fd;
  fd = -1;
  return f;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  auto spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = spec.substr(0, dash);
  auto last = spec.substr(dash + 1);
  bool first_blank = first.find_first_not_of(' ') == std::string_view::npos;
  if (first_blank) {
    // Suffix range: the last n bytes.
    auto n = parse_u64(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return ByteRange{1, 0};
    }
    std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto a = parse_u64(first);
  if (!a) return std::nullopt;
  std::uint64_t b = size == 0 ? 0 : size - 1;
  if (last.find_first_not_of(' ') != std::string_view::npos) {
    auto parsed = parse_u64(last);
    if (!parsed || *parsed < *a) return std::nullopt;
    b = std::min(*parsed, b);
  }
  if (*a >= size) {
    unsatisfiable = true;
    return ByteRange{1, 0};
  }
  return ByteRange{*a, b};
}

LocalFile open_local_file(std::string_view path, std::optional<std::string_view> range_header) {
  LocalFile r;
  std::string p(path);
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) {
    r.status = 403;
    r.error = "asset protocol not configured to allow the path: " + p;
    return r;
  }
  // The path is looked at before anything is opened for reading: opening a device or a FIFO
  // can have effects of its own (a tape rewinds, a writer on the other end wakes up).
  int probe = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) {
    int err = errno;
    r.status = (err == ENOENT || err == ENOTDIR) ? 404 : 403;
    r.error = (r.status == 404 ? "asset protocol: file not found: " : "asset protocol: cannot read the file: ") + p;
    return r;
  }
  struct stat st;
  if (::fstat(probe, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(probe);
    r.status = 403;
    r.error = "asset protocol: not a regular file: " + p;
    return r;
  }
  // Reopened through the checked descriptor, so the file opened is the one that was checked.
  int fd = ::open(("/proc/self/fd/" + std::to_string(probe)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  ::close(probe);
  if (fd < 0) {
    r.status = 403;
    r.error = "asset protocol: cannot read the file: " + p;
    return r;
  }
  r.fd = fd;
  // The descriptor is read with pread from here on; regular files never block.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  r.size = static_cast<std::uint64_t>(st.st_size);
  // Only media keep their type: anything else is plain bytes, so a page or script on disk is
  // never interpreted when its address is opened.
  std::string_view type = content_type_for(p);
  bool media = type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
  r.content_type = media ? std::string(type) : "application/octet-stream";
  r.status = 200;
  r.offset = 0;
  r.length = r.size;
  if (range_header) {
    bool unsatisfiable = false;
    if (auto range = parse_range(*range_header, r.size, unsatisfiable)) {
      if (unsatisfiable) {
        r.status = 416;
        r.content_range = "bytes */" + std::to_string(r.size);
        r.error = "range not satisfiable";
        ::close(r.release_fd());
        return r;
      }
      r.status = 206;
      r.offset = range->start;
      r.length = range->end - range->start + 1;
      r.content_range =
          "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" + std::to_string(r.size);
    }
  }
  return r;
}

core::ThreadPool& local_file_pool() {
  // Lives until the process ends, as the other pools do: a thread stuck on a dead share may
  // never return. Each file system takes a few of its threads at most (LocalFileLane), so that
  // shares gone away take them all only when there are many.
  static auto* pool = new core::ThreadPool(0, 64, "qv-local-files");
  return *pool;
}

namespace {

// Jobs on files of one file system running at once; the rest wait their turn without a thread.
constexpr std::size_t kJobsPerFileSystem = 8;

struct Lanes {
  struct Lane {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::mutex mu;
  std::map<std::string, Lane, std::less<>> by_mount;
};

Lanes& lanes() {
  static auto* l = new Lanes;
  return *l;
}

// Runs `job`, then the jobs that wait in the lane of `mount`, until none is left.
void run_lane(const std::string& mount, std::function<void()> job) {
  Lanes& l = lanes();
  for (;;) {
    try {
      job();
    } catch (...) {
      // A job that failed (out of memory) must not stop its lane.
    }
    std::lock_guard lock(l.mu);
    auto it = l.by_mount.find(mount);
    if (it->second.waiting.empty()) {
      if (--it->second.running == 0) l.by_mount.erase(it);
      return;
    }
    job = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
  }
}

}  // namespace

LocalFileLane::LocalFileLane(std::string_view path) : mount_("/") {
  // By the names alone: the file system itself may be the one that stopped answering.
  for (const auto& m : platform::read_mounts()) {
    const std::string& at = m.mount_path;
    if (at.size() > mount_.size() && path.starts_with(at) && (path.size() == at.size() || path[at.size()] == '/'))
      mount_ = at;
  }
}

void LocalFileLane::post(std::function<void()> job) const {
  Lanes& l = lanes();
  {
    std::lock_guard lock(l.mu);
    auto& lane = l.by_mount[mount_];
    if (lane.running >= kJobsPerFileSystem) {
      lane.waiting.push_back(std::move(job));
      return;
    }
    ++lane.running;
  }
  local_file_pool().post([mount = mount_, job = std::move(job)]() mutable { run_lane(mount, std::move(job)); });
}

std::optional<std::string> read_local_file(int fd, std::uint64_t offset, std::size_t max) {
  std::string buf(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, buf.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace qv::shell
