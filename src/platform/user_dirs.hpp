#pragma once
// The user's special folders from user-dirs.dirs. Read on every call: GLib keeps its own copy
// for the life of the process, which would miss a changed file or home.
#include <map>
#include <string>

namespace qv::platform {

// Key ("DESKTOP", "DOCUMENTS", "DOWNLOAD", ...) -> absolute folder path, from
// $XDG_CONFIG_HOME/user-dirs.dirs (else <home>/.config/user-dirs.dirs). Entries that are
// neither "$HOME/..." nor absolute are left out; a missing file gives an empty map.
std::map<std::string, std::string> read_user_dirs(const std::string& home);

}  // namespace qv::platform
