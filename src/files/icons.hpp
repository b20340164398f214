#pragma once
// File icons as PNG data URLs, shared by kind: one render per folder size, per extension and
// size, per root and size; kept for the life of the process.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qv::files {

// The cache key of a path's icon; `is_dir` as decided from the file system or the caller.
std::string icon_key(const std::string& path, bool is_dir, std::uint32_t size);

// The icon of `path` (or of its kind) as "data:image/png;base64,...".
core::Result<std::string> get_file_icon(const std::string& path, std::optional<std::uint32_t> size,
                                        std::optional<bool> is_dir);

}  // namespace qv::files
