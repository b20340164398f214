#pragma once
// Text preview of a file: whole up to 1 MiB, else its first 512 KiB and a notice.
#include <string>

#include "core/error.hpp"

namespace qv::files {

inline constexpr std::uint64_t kPreviewWholeLimit = 1024 * 1024;
inline constexpr std::uint64_t kPreviewHead = 512 * 1024;
inline constexpr std::string_view kPreviewNotice = "\n\n\u2026 (File too large, showing first 512 KB only)";

core::Result<std::string> read_text_file(const std::string& path);

}  // namespace qv::files
