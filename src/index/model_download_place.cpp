// The end of a download: the complete partial file is checked, synced and renamed into place.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "index/model_download_internal.hpp"

namespace qv::index::download_detail {

namespace {

// SHA-256 of a file as lower-case hex; fsyncs the file on the way so that what was checked is
// what is on disk before the rename.
core::Result<std::string> sync_and_digest(const std::filesystem::path& p, bool digest) {
  core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(core::AppErrorKind::other(core::errno_text(errno)));
  ::fsync(fd.get());
  if (!digest) return std::string();
  return core::sha256_fd_hex(fd.get());
}

}  // namespace

std::uint64_t PartialFile::size() const {
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void PartialFile::discard() const {
  ::unlink(etag.c_str());
  ::unlink(data.c_str());
}

Outcome place_checked_file(const PartialFile& partial, const ModelFileRequest& req, std::uint64_t size,
                           std::uint64_t min_size) {
  if (size < min_size) {
    partial.discard();
    return {Verdict::SourceFail,
            fmt::format("File too small ({} bytes), likely an error page instead of the model file", size)};
  }
  auto digest = sync_and_digest(partial.data, !req.sha256.empty());
  if (!digest) return {Verdict::SourceFail, digest.error().message};
  if (!req.sha256.empty() && *digest != req.sha256) {
    partial.discard();
    return {Verdict::SourceFail, fmt::format("Checksum mismatch: expected SHA-256 {}, received {}", req.sha256, *digest)};
  }
  // rename replaces the old destination in one step, so there is never a moment without one.
  if (::rename(partial.data.c_str(), req.destination.c_str()) != 0) {
    return {Verdict::SourceFail, core::errno_text(errno)};
  }
  ::unlink(partial.etag.c_str());
  int dfd = ::open(req.destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {Verdict::Success, {}};
}

}  // namespace qv::index::download_detail
