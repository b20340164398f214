#pragma once
// The classification plan: what classification proposes, what the front end edits and hands
// back for execution or tagging. The plan travels in the messages alone; a plan that comes
// back is read strictly, and one fault anywhere refuses the whole of it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::organize {

struct ClassifyItem {
  std::string file_path;
  std::string file_name;
  std::string category;
  std::string category_id;  // may be missing when read back
  std::string tag;
  std::string target_folder;
  float confidence = 0;
  std::string reason;
  bool is_protected = false;
  std::string protection_reason;

  bool operator==(const ClassifyItem&) const = default;
};

struct ClassifyPlan {
  // plan key (relative folder name of a category) -> its items in the producer's order
  std::map<std::string, std::vector<ClassifyItem>> categories;
  std::map<std::string, std::string> category_ids;  // may be missing when read back
  std::vector<ClassifyItem> unclassified;
  std::vector<ClassifyItem> protected_items;  // JSON key "protected"
  std::uint64_t total_files = 0;
  float confidence_avg = 0;

  bool operator==(const ClassifyPlan&) const = default;
};

// Readers of either JSON form (object by key or array in field order). The error is the
// reader's message for the first fault.
std::expected<ClassifyItem, std::string> read_classify_item(const core::json& v);
std::expected<ClassifyPlan, std::string> read_classify_plan(const core::json& v);

// The argument check of the `plan` arguments.
std::optional<std::string> check_classify_plan(const core::json& v);

// A checked plan whose file paths and target folders (of the items it would act on) are the
// items they stand for (core::resolve_shown_path); refused whole when one is ambiguous.
core::Result<core::json> resolve_plan_paths(const core::json& v);

// Compact JSON, keys in field order; floats in the shortest form that reads back as the same
// 32-bit value, null when not finite.
void append_json(std::string& out, const ClassifyItem& item);
std::string to_json_text(const ClassifyPlan& plan);

}  // namespace qv::organize
