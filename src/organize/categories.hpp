#pragma once
// The built-in category vocabulary (25 categories in 7 groups), the lookups between category
// names, plan folders and ids, and the cheap guess of a category from a file's name and kind.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::organize {

inline constexpr const char* kPendingName = "待分类";
inline constexpr const char* kPendingId = "pending";

struct Category {
  std::string id;
  std::string name;
  std::string keywords;  // single-space separated, used as written (case included)
  bool operator==(const Category&) const = default;
};

struct CategoryGroup {
  std::string id;
  std::string name;
  std::vector<Category> categories;
  bool operator==(const CategoryGroup&) const = default;
};

struct CategoryTable {
  std::vector<CategoryGroup> groups;
  float high_threshold = 0.65f;
  float low_threshold = 0.45f;
  bool operator==(const CategoryTable&) const = default;
};

CategoryTable builtin_category_table();

// The plan folder of a category name: "<group>/<category>" for a table category, the name
// unchanged otherwise.
std::string category_folder_for_name(const std::vector<CategoryGroup>& groups, std::string_view name);
// The category or group id of a plan folder; empty when it is not one of the table's.
std::string category_id_for_folder(const std::vector<CategoryGroup>& groups, std::string_view folder);
// The name of the group that holds the category with this id, if any.
std::optional<std::string> group_name_of_category(const std::vector<CategoryGroup>& groups, std::string_view id);

// The parent folder of a path as text (a trailing "/" ignored); empty for a root, the empty
// path and a bare name.
std::string parent_dir_string(std::string_view path);
// The last component of a path as text; empty for a root, the empty path and a path ending
// in "..".
std::string file_name_string(std::string_view path);

struct RuleGuess {
  std::string category_name;
  float confidence = 0;
  std::string reason;
  bool operator==(const RuleGuess&) const = default;
};

// Name keywords (longest match, earlier row on a tie), then extension, then listing kind.
std::optional<RuleGuess> guess_category_by_rules(std::string_view file_name, std::string_view kind);

}  // namespace qv::organize
