#pragma once
// Opening outside files for reading. A FIFO or device must never block or feed a reader for
// ever, and a file that grows while it is read must not be read past its limit.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace qv::core {

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // from fstat of the open handle
};

// Opens with O_RDONLY|O_NONBLOCK|O_CLOEXEC, fstats the handle and refuses anything but a
// regular file (so a FIFO is never waited on), then clears O_NONBLOCK. A failure is the OS
// error (`os_error`): EISDIR for a folder, EINVAL for any other item that is not a regular file.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);
// The same relative to the open folder `dirfd` (AT_FDCWD for none), with `extra_flags` (such
// as O_NOFOLLOW) added to the open.
Result<OpenedFile> open_regular_file_at(int dirfd, const char* path, int extra_flags);
// The same but O_NONBLOCK is left set, one call less for a reader that opens many files. Reads
// of a regular file do not heed the flag on local file systems; a reader that meets EAGAIN
// clears it (clear_nonblocking) and reads again.
Result<OpenedFile> open_regular_file_nonblocking_at(int dirfd, const char* path);
bool clear_nonblocking(int fd);

// Reads from the current offset until end of file or `limit` bytes. EINTR is retried; any other
// read error is the OS error.
Result<std::string> read_up_to(int fd, std::uint64_t limit);

}  // namespace qv::core
