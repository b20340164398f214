#pragma once
// A file system that takes every request and never answers one: the state of a network share
// whose server went away. The kernel's FUSE device is opened and mounted (root only) and nothing
// ever reads it, so each request waits for an answer that never comes; closing the device ends
// the connection and every waiting request fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qv::test {

class SilentFileSystem {
 public:
  explicit SilentFileSystem(const std::filesystem::path& at) : at_(at) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("silent", at_.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      end();
      return;
    }
    mounted_ = true;
  }
  ~SilentFileSystem() { end(); }
  SilentFileSystem(const SilentFileSystem&) = delete;
  SilentFileSystem& operator=(const SilentFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  void end() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path at_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
};

// True once a thread of this process waits in a system call on `path` (opening or looking at
// it), false when none does by `limit`: a request is known to have reached the file before the
// test goes on. Read through process_vm_readv so that a call that ended meanwhile costs nothing.
inline bool some_thread_waits_on(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto names_path = [&](std::uintptr_t at) {
    std::string got(path.size() + 1, '\0');
    iovec local{got.data(), got.size()};
    iovec remote{reinterpret_cast<void*>(at), got.size()};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(got.size()) &&
           got.compare(0, path.size(), path) == 0 && got.back() == '\0';
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "syscall");
      long nr = -1;
      std::string a0, a1;
      if (!(in >> nr >> a0 >> a1)) continue;
      std::uintptr_t first = std::stoull(a0, nullptr, 16), second = std::stoull(a1, nullptr, 16);
      bool first_is_path = false;
#if defined(SYS_open) && defined(SYS_stat) && defined(SYS_lstat)
      first_is_path = nr == SYS_open || nr == SYS_stat || nr == SYS_lstat;
#endif
      bool second_is_path = nr == SYS_openat || nr == SYS_newfstatat || nr == SYS_statx;
      if ((first_is_path && names_path(first)) || (second_is_path && names_path(second))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace qv::test
