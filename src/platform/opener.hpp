#pragma once
// Opening a path with the desktop's default program.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace qv::platform {

// Hands a URI to the desktop; success once the request was taken.
using UriLauncher = std::function<core::Result<void>(const std::string& uri)>;

// Opens `path` (a folder in the file browser, a file with its default program). Fails when
// the path does not exist or the desktop refuses it.
core::Result<void> open_path(const std::string& path);

// Replaces the launcher (tests must never start programs); an empty function restores GIO's.
void set_uri_launcher(UriLauncher launcher);

}  // namespace qv::platform
