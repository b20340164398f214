#pragma once
// Opening a path with the desktop's default program.
#include <string>

#include "core/error.hpp"

namespace qv::platform {

// Opens `path` (a folder in the file browser, a file with its default program). Fails when
// the path does not exist or the desktop refuses it.
core::Result<void> open_path(const std::string& path);

}  // namespace qv::platform
