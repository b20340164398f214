#pragma once
// What a folder listing shows and in which order: the hidden-entry rules, the verbatim-prefix
// text rule, the name key and the two orders of FileEntry lists.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_entry.hpp"
#include "core/text_case.hpp"
#include "core/json.hpp"

namespace qv::files {

// True when the listing leaves the entry out. `parent` is the listed folder's text.
bool is_hidden_system_entry(std::string_view name, bool is_dir, std::string_view parent);

// "\\?\UNC\srv\x" -> "\\srv\x", "\\?\C:\x" -> "C:\x"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// The name key: the full Unicode lower-case form of the name, compared as unsigned bytes;
// ill-formed bytes stay as they are, so that names differing only there keep distinct keys.
inline std::string name_key(std::string_view name) { return core::lower_utf8(name, core::IllFormed::Keep); }

// True when the listing leaves out a file (not a folder) whose name key is `key`.
bool is_hidden_system_file(std::string_view key);

// Stable: folders first, then by name key; equal keys keep their order.
void sort_listing(std::vector<core::FileEntry>& entries);
// The same with the name keys already made, keys[i] for entries[i].
void sort_listing(std::vector<core::FileEntry>& entries, const std::vector<std::string>& keys);

struct SortOptions {
  std::string field;
  bool ascending = true;
};
std::optional<std::string> check_sort_options(const core::json& v);
SortOptions read_sort_options(const core::json& v);  // after check_sort_options passed

// The order of sort_entries: folders before files, each group stably by the field ("modified",
// "size", "kind"; anything else is the name key) in the chosen direction.
void sort_entries(std::vector<core::FileEntry>& entries, const SortOptions& o);

}  // namespace qv::files
