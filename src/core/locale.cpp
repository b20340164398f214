/*
 * Derives a language tag from the environment, taking the first variable that yields one.
 */
#include "core/locale.hpp"

#include <cstdlib>

namespace qv::core {

std::optional<std::string> locale_tag_from(const std::string& value) {
  std::string v = value;
  // For example, "de_DE.UTF-8:en" becomes "de_DE.UTF-8", then "de_DE", and finally "de-DE".
  if (auto c = v.find(':'); c != std::string::npos) v = v.substr(0, c);
  if (auto p = v.find_first_of(".@"); p != std::string::npos) v = v.substr(0, p);
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  for (char& ch : v)
    if (ch == '_') ch = '-';
  return v;
}

std::optional<std::string> get_os_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    // "C" gives no tag, so the next variable is tried.
    if (auto tag = locale_tag_from(v)) return tag;
  }
  return std::nullopt;
}

}  // namespace qv::core
