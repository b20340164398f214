/*
 * Reads user-dirs.dirs one line at a time into a map, skipping lines that do not parse, so one bad
 * line costs only its own entry. Each value is unquoted first, then resolved against the home
 * folder and stripped of trailing slashes.
 */
#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace qv::platform {

namespace {

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Stops at one character, so the root folder stays "/".
std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::map<std::string, std::string> read_user_dirs(const std::string& home) {
  std::string file;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls back to the home folder.
  if (config != nullptr && config[0] == '/') {
    file = std::string(config) + "/user-dirs.dirs";
  } else {
    file = home + (home.ends_with('/') ? "" : "/") + ".config/user-dirs.dirs";
  }
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = trim_left(line);
    if (!s.starts_with("XDG_")) continue;
    s.remove_prefix(4);
    auto eq = s.find('=');
    // The eq < 4 test must come first, since eq - 4 is unsigned and would wrap. For DESKTOP_DIR=,
    // eq is 11 and the key is the first 7 characters.
    if (eq == std::string_view::npos || eq < 4 || s.substr(eq - 4, 4) != "_DIR") continue;
    std::string key(s.substr(0, eq - 4));
    s = trim_left(s.substr(eq + 1));
    if (!s.starts_with('"')) continue;
    s.remove_prefix(1);
    // The value is a shell double-quoted string: a backslash keeps the next character.
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        value += s[++i];
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        value += s[i];
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // A repeated key overwrites the earlier one.
      out[key] = strip_trailing_slashes(home + value.substr(5));
    } else if (value.starts_with('/')) {
      out[key] = strip_trailing_slashes(value);
    }
  }
  return out;
}

}  // namespace qv::platform
