#include "files/preview.hpp"

#include <cerrno>

#include "core/json.hpp"
#include "core/path_ops.hpp"
#include "core/file_read.hpp"

namespace qv::files {

core::Result<std::string> read_text_file(const std::string& path) {
  if (core::has_nul(path)) return std::unexpected(core::AppErrorKind::from_errno(EINVAL));
  // Opened before anything is measured, so a FIFO or device is refused rather than waited on
  // or read for ever, and the size is that of the file actually read.
  const core::OpenedFile f = QV_TRY(core::open_regular_file(path));

  if (f.size <= kPreviewWholeLimit) {
    std::string bytes = QV_TRY(core::read_up_to(f.fd.get(), kPreviewWholeLimit + 1));
    // A file that grew past the limit after the size test is shown like any large file.
    if (bytes.size() <= kPreviewWholeLimit) return core::to_valid_utf8(bytes);
    bytes.resize(kPreviewHead);
    return core::to_valid_utf8(bytes) + std::string(kPreviewNotice);
  }
  const std::string head = QV_TRY(core::read_up_to(f.fd.get(), kPreviewHead));
  if (head.size() < kPreviewHead) return std::unexpected(core::AppErrorKind::io("failed to fill whole buffer"));
  return core::to_valid_utf8(head) + std::string(kPreviewNotice);
}

}  // namespace qv::files
