/*
 * Closes owned descriptors and directory streams, opens folders as streams, and holds small
 * helpers for permissions, limits and complete writes. Both folder openers pass a raw descriptor
 * to stream_of, which takes ownership of it whether or not a stream results.
 */
#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::core {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

void raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void DirCloser::operator()(DIR* d) const { ::closedir(d); }

namespace {

UniqueDir stream_of(int fd) {
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Closing may change errno, and the caller learns the cause of the failure from it.
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return UniqueDir(d);
}

}  // namespace

UniqueDir open_dir(const char* path, int extra_flags) {
  return stream_of(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
}

UniqueDir open_dir_at(int dirfd) {
  UniqueDir d = stream_of(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  // A duplicated descriptor shares its offset with dirfd, so the stream could otherwise start in
  // the middle of the folder.
  if (d) ::rewinddir(d.get());
  return d;
}

void make_private(const char* path, bool create) {
  // Non-blocking, so that a FIFO under the name never holds the caller.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path, create ? flags | O_CREAT : flags, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The mask drops the group and other bits: 0644 becomes 0600 and 0755 becomes 0700.
  if (st.st_mode & 077) ::fchmod(fd.get(), st.st_mode & 07700);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_result(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qv::core
