/*
 * Opens regular files for reading and reads them up to a limit. The public openers share one
 * helper that opens without blocking and judges the item by its open handle, so the type and size
 * belong to the very file that will be read. The blocking variants then reset the status flags,
 * and the other leaves that to clear_nonblocking.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::core {

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), 0);
}

namespace {

Result<OpenedFile> open_regular_nonblocking(int dirfd, const char* path, int extra_flags) {
  int fd;
  do {
    fd = ::openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(AppErrorKind::from_errno(errno));
  // Ownership passes to f before the checks, so each failure return below closes the descriptor.
  OpenedFile f{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AppErrorKind::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppErrorKind::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

}  // namespace

Result<OpenedFile> open_regular_file_at(int dirfd, const char* path, int extra_flags) {
  auto f = open_regular_nonblocking(dirfd, path, extra_flags);
  if (!f) return f;
  // The status flags are known from the open: setting them without O_NONBLOCK needs no query
  // first (F_SETFL changes only those flags and ignores the rest), one call less per file.
  if (::fcntl(f->fd.get(), F_SETFL, extra_flags) != 0) return std::unexpected(AppErrorKind::from_errno(errno));
  return f;
}

Result<OpenedFile> open_regular_file_nonblocking_at(int dirfd, const char* path) {
  return open_regular_nonblocking(dirfd, path, 0);
}

bool clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The descriptor's other status flags are not known here, so they are read first and written
  // back unchanged.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint for the allocation; the loop below decides how much is read.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  }
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Capping the request keeps the result within the limit: for 100000 bytes the requests are at
    // most 65536 and then 34464 if the first is filled.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppErrorKind::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qv::core
