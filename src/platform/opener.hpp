#pragma once
// Opening a path with the desktop's default program.
#include <expected>
#include <functional>
#include <string>

namespace qv::platform {

// Hands a URI to the desktop; success once the request was taken.
using UriLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

// Opens `path` (a folder in the file browser, a file with its default program). Fails when
// the path does not exist or the desktop refuses it.
std::expected<void, std::string> open_path(const std::string& path);

// Replaces the launcher (tests must never start programs); an empty function restores GIO's.
void set_uri_launcher(UriLauncher launcher);

}  // namespace qv::platform
