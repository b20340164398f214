#pragma once
// Opening outside files for reading. A FIFO or device must never block or feed a reader for
// ever, and a file that grows while it is read must not be read past its limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::text {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // from fstat of the open handle
};

// Opens with O_RDONLY|O_NONBLOCK|O_CLOEXEC, fstats the handle and refuses anything but a
// regular file (so a FIFO is never waited on), then clears O_NONBLOCK. Sets errno on failure.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path);

// Reads from the current offset until end of file or `limit` bytes. EINTR is retried; any other
// error gives none.
std::optional<std::string> read_up_to(int fd, std::uint64_t limit);

}  // namespace qv::text
