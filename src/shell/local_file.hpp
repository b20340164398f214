#pragma once
// Local files for <img>, <video> and <audio> of the page (the asset route of the loopback host
// and the asset scheme of the window): one opened regular file and the byte range to send.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/executors.hpp"

namespace qv::shell {

struct LocalFile {
  int status = 0;             // 200, 206, or a refusal: 403, 404, 416
  int fd = -1;                // open when status is 200 or 206
  std::uint64_t size = 0;     // whole file
  std::uint64_t offset = 0;   // first byte to send
  std::uint64_t length = 0;   // bytes to send
  std::string content_type;   // by extension
  std::string content_range;  // "bytes a-b/size" for 206, "bytes */size" for 416
  std::string error;          // refusal text

  LocalFile() = default;
  LocalFile(LocalFile&& o) noexcept;
  LocalFile& operator=(LocalFile&& o) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();
  int release_fd();  // hands the descriptor over; the caller closes it
};

// A single byte range of a Range header, resolved against the file size. None: no usable
// range (absent, several ranges, or another unit), so the whole file is sent. A range that
// starts at or after the end yields start > end (unsatisfiable).
struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
};
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable);

// Opens `path` (absolute, no NUL) without following it into a device or FIFO; never blocks.
LocalFile open_local_file(std::string_view path, std::optional<std::string_view> range_header);

// Opening, looking at, reading and closing a local file can wait without end (a share whose
// server went away, a FUSE mount that never answers): both hosts do all of it on this pool,
// never on their loop, through the lane of the file's file system. A pool of its own, so that
// files that never answer take none of the threads commands need; bounded, so that many of
// them cannot take threads without end.
core::ThreadPool& local_file_pool();

// The jobs on the files of one file system (the mount that holds the path): a few run on the
// local-file pool at once and the others wait their turn, so that the pictures of a share that
// stopped answering hold up pictures of that share only.
class LocalFileLane {
 public:
  explicit LocalFileLane(std::string_view path);
  void post(std::function<void()> job) const;

 private:
  std::string mount_;
};

// Reads up to `max` bytes at `offset`, fewer only at the end of the file; none on a failure.
std::optional<std::string> read_local_file(int fd, std::uint64_t offset, std::size_t max);

}  // namespace qv::shell
