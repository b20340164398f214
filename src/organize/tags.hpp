#pragma once
// Tags: free labels on file paths, kept in one JSON file (label -> paths in the order added).
// Every change is one load-change-save under the shared store lock, so tag commands on the
// event-loop thread and the tagging jobs on the blocking pool never lose each other's changes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "organize/plan.hpp"

namespace qv::organize {

// <data folder>/tags/tags.json; without a home, the same under the private runtime folder;
// none when neither exists (never the shared temporary folder).
std::optional<std::filesystem::path> tags_file_path();

// The store as a JSON object of string arrays; {} when the file is missing or unusable.
// Reading never creates anything.
core::ojson load_tag_store();

// Label -> colour name of the palette, in the store's order.
core::ojson tag_colours(const core::ojson& store);

// `tag` is trimmed; an empty result fails with "Tag name cannot be empty" (a bare text).
core::Result<void> add_tag(const std::string& path, std::string_view tag);
core::Result<void> remove_tag(const std::string& path, const std::string& tag);
core::Result<void> clear_all_tags();

// After this program renamed or moved items: each (old, new) pair moves the tags of `old` and of
// every path under it to the same place under `new`, in one store update; paths compare in
// their plain form (core::plain_path). A label keeps its order and never lists a path twice.
// Without a store there is nothing to carry.
core::Result<void> carry_tags(const std::vector<std::pair<std::string, std::string>>& moves);

// Makes the tags follow every item the program renames or moves from now on (core/moves.hpp),
// first carrying what a batch killed part-way in an earlier run had moved. Called once as the
// program starts.
void follow_moves();

// Tags every unprotected item of the plan with its plan key; one text per newly tagged path:
// "<file_name> → [<plan key>]".
core::Result<std::vector<std::string>> tag_plan_files(const ClassifyPlan& plan);

// The FileEntry rows of a tag's paths that exist, sorted by the listing's name key (full
// Unicode lower case, then UTF-8 bytes; a prefix sorts first). Paths that are certainly gone
// (see the .cpp) are dropped from the tag as well.
std::vector<core::FileEntry> tag_file_entries(const std::string& tag);

}  // namespace qv::organize
