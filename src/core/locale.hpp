#pragma once
#include <optional>
#include <string>

namespace qv::core {
// The user's interface language as a tag such as "de-DE", from LANGUAGE, LC_ALL, LC_MESSAGES
// and LANG in that order; none when nothing usable is set.
std::optional<std::string> get_os_locale();
// The same rule on one value; exposed for tests.
std::optional<std::string> locale_tag_from(const std::string& value);
}  // namespace qv::core
