#pragma once
// Test hooks of platform. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace qv::platform {

// Hands a URI to the desktop; success once the request was taken.
using UriLauncher = std::function<core::Result<void>(const std::string& uri)>;

// Replaces the launcher that open_path uses (tests must never start programs); an empty
// function restores GIO's.
void set_uri_launcher(UriLauncher launcher);

}  // namespace qv::platform
