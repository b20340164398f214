#include "scan/hashing.hpp"

#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/digest.hpp"
#include "scan/blake3.hpp"
#include "core/file_read.hpp"

namespace qv::scan {

namespace {

// Large enough for the BLAKE3 tree to spread one block over every core, small enough to
// keep memory flat while many files are hashed at once.
constexpr std::size_t kReadBlock = 1 << 20;

// Smallest block worth reading; files below it are read in one go.
constexpr std::size_t kMinBlock = 64 * 1024;

// Reads until `len` bytes are in or the file ends; the byte count, or -1 with errno set.
ssize_t read_block(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Streams the regular file at `path` through `feed` in blocks, in order; the next block is
// read while the current one is digested. Buffers are sized to the file, so hashing many small
// files (the duplicate finder) does not pay for a megabyte of buffer each.
template <class Feed>
core::Result<void> stream_file(const std::filesystem::path& path, Feed&& feed) {
  // A path cut at a NUL byte would name another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(core::AppErrorKind::from_errno(EINVAL));
  const core::OpenedFile f = QV_TRY(core::open_regular_file(path));
  // One byte more than the size, so that a file read whole shows its end at once; a file that
  // grew since is still read to its end, block by block.
  const std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(f.size + 1, kMinBlock, kReadBlock));
  auto current = std::make_unique_for_overwrite<std::uint8_t[]>(block);
  ssize_t n = read_block(f.fd.get(), current.get(), block);
  if (n >= 0 && static_cast<std::size_t>(n) < block) {
    feed(std::span<const std::uint8_t>(current.get(), static_cast<std::size_t>(n)));
    return {};
  }
  auto next = std::make_unique_for_overwrite<std::uint8_t[]>(block);
  while (n > 0) {
    tbb::task_group digest;
    digest.run([&] { feed(std::span<const std::uint8_t>(current.get(), static_cast<std::size_t>(n))); });
    const ssize_t m = read_block(f.fd.get(), next.get(), block);
    const int read_errno = errno;
    digest.wait();
    if (m < 0) return std::unexpected(core::AppErrorKind::from_errno(read_errno));
    std::swap(current, next);
    n = m;
  }
  if (n < 0) return std::unexpected(core::AppErrorKind::from_errno(errno));
  return {};
}

}  // namespace

core::Result<std::string> blake3_file_hex(const std::filesystem::path& path) {
  Blake3 h;
  QV_TRY(stream_file(path, [&](std::span<const std::uint8_t> b) { h.update(b); }));
  return core::to_hex(h.digest());
}

core::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  core::Sha256 h;
  if (!h.ok()) return std::unexpected(core::AppErrorKind::other("SHA-256 is not available"));
  QV_TRY(stream_file(path, [&](std::span<const std::uint8_t> b) { h.update(b); }));
  return h.hex();
}

}  // namespace qv::scan
