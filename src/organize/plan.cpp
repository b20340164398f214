#include "organize/plan.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/error.hpp"
#include "core/path_ops.hpp"

namespace qv::organize {

namespace {

using core::FieldSpec;
using core::json;

// The nearest 32-bit float; beyond its range an infinity (a plain cast would be undefined).
float to_f32(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > max) return std::copysign(std::numeric_limits<float>::infinity(), d);
  return static_cast<float>(d);
}

std::optional<std::string> check_item(const json& v) {
  auto r = read_classify_item(v);
  if (!r) return r.error();
  return std::nullopt;
}

std::optional<std::string> check_item_list(const json& v) {
  if (!v.is_array()) return core::invalid_type(v, "a sequence");
  for (const auto& e : v)
    if (auto err = check_item(e)) return err;
  return std::nullopt;
}

// Map members: parse_json keeps the last of duplicated keys and adds markers, skipped here.
template <class Check>
std::optional<std::string> check_map(const json& v, Check&& check_member) {
  if (!v.is_object()) return core::invalid_type(v, "a map");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (core::is_duplicate_marker(it.key())) continue;
    if (auto err = check_member(it.value())) return err;
  }
  return std::nullopt;
}

std::optional<std::string> check_categories(const json& v) { return check_map(v, check_item_list); }
std::optional<std::string> check_category_ids(const json& v) { return check_map(v, core::check_string); }

const std::array<FieldSpec, 10> kItemFields{{
    {"file_path", core::check_string},
    {"file_name", core::check_string},
    {"category", core::check_string},
    {"category_id", core::check_string, true},
    {"tag", core::check_string},
    {"target_folder", core::check_string},
    {"confidence", core::check_f64},
    {"reason", core::check_string},
    {"is_protected", core::check_bool},
    {"protection_reason", core::check_string},
}};

const std::array<FieldSpec, 6> kPlanFields{{
    {"categories", check_categories},
    {"category_ids", check_category_ids, true},
    {"unclassified", check_item_list},
    {"protected", check_item_list},
    {"total_files", core::check_u64},
    {"confidence_avg", core::check_f64},
}};

// An optional field may be missing, but a null in its place is still the wrong type.
std::optional<std::string> refuse_null_optional(const json& v, std::size_t index, std::string_view name,
                                                std::string_view expected) {
  const json* value = nullptr;
  if (v.is_object()) {
    auto it = v.find(std::string(name));
    if (it != v.end()) value = &*it;
  } else if (v.is_array() && index < v.size()) {
    value = &v[index];
  }
  if (value != nullptr && value->is_null()) return core::invalid_type(*value, expected);
  return std::nullopt;
}

std::vector<ClassifyItem> items_of(const json& v) {
  std::vector<ClassifyItem> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(*read_classify_item(e));
  return out;
}

void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // fmt gives the shortest text that reads back as the same float.
  fmt::format_to(std::back_inserter(out), "{}", f);
}

// A member's key, after a comma unless it opens its object.
void append_key(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  core::append_json_string(out, key);
  out.push_back(':');
}

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  core::append_json_string(out, value);
}

void append_items(std::string& out, const std::vector<ClassifyItem>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::expected<ClassifyItem, std::string> read_classify_item(const json& v) {
  const auto f = QV_TRY(core::read_record(v, "struct ClassifyItem", kItemFields));
  if (auto err = refuse_null_optional(v, 3, "category_id", "a string")) return std::unexpected(*err);
  ClassifyItem item;
  item.file_path = f[0].get<std::string>();
  item.file_name = f[1].get<std::string>();
  item.category = f[2].get<std::string>();
  item.category_id = f[3].is_string() ? f[3].get<std::string>() : std::string();
  item.tag = f[4].get<std::string>();
  item.target_folder = f[5].get<std::string>();
  item.confidence = to_f32(f[6].get<double>());
  item.reason = f[7].get<std::string>();
  item.is_protected = f[8].get<bool>();
  item.protection_reason = f[9].get<std::string>();
  return item;
}

std::expected<ClassifyPlan, std::string> read_classify_plan(const json& v) {
  const auto f = QV_TRY(core::read_record(v, "struct ClassifyPlan", kPlanFields));
  if (auto err = refuse_null_optional(v, 1, "category_ids", "a map")) return std::unexpected(*err);
  ClassifyPlan plan;
  for (auto it = f[0].begin(); it != f[0].end(); ++it) {
    if (core::is_duplicate_marker(it.key())) continue;
    plan.categories[it.key()] = items_of(it.value());
  }
  if (f[1].is_object()) {
    for (auto it = f[1].begin(); it != f[1].end(); ++it) {
      if (core::is_duplicate_marker(it.key())) continue;
      plan.category_ids[it.key()] = it.value().get<std::string>();
    }
  }
  plan.unclassified = items_of(f[2]);
  plan.protected_items = items_of(f[3]);
  plan.total_files = f[4].get<std::uint64_t>();
  plan.confidence_avg = to_f32(f[5].get<double>());
  return plan;
}

std::optional<std::string> check_classify_plan(const json& v) {
  auto r = read_classify_plan(v);
  if (!r) return r.error();
  return std::nullopt;
}

namespace {

// A member of a record in either form: by name, or by place in the array form.
json* member(json& record, std::string_view name, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  return record.is_array() && index < record.size() ? &record[index] : nullptr;
}

}  // namespace

core::Result<json> resolve_plan_paths(const json& v) {
  json plan = v;
  json* categories = member(plan, "categories", 0);
  if (categories == nullptr || !categories->is_object()) return plan;
  // Protected, unclassified and set-apart items are never acted on: their paths stay as sent.
  for (auto it = categories->begin(); it != categories->end(); ++it) {
    if (core::is_duplicate_marker(it.key()) || !it.value().is_array()) continue;
    for (json& item : it.value()) {
      const json* is_protected = member(item, "is_protected", 8);
      if (is_protected != nullptr && is_protected->is_boolean() && is_protected->get<bool>()) continue;
      for (auto [name, index] : {std::pair<std::string_view, std::size_t>{"file_path", 0}, {"target_folder", 5}}) {
        json* path = member(item, name, index);
        if (path != nullptr && path->is_string())
          *path = QV_TRY(core::resolve_shown_path(path->get_ref<const std::string&>()));
      }
    }
  }
  return plan;
}

void append_json(std::string& out, const ClassifyItem& item) {
  out.push_back('{');
  append_text_member(out, "file_path", item.file_path);
  append_text_member(out, "file_name", item.file_name);
  append_text_member(out, "category", item.category);
  append_text_member(out, "category_id", item.category_id);
  append_text_member(out, "tag", item.tag);
  append_text_member(out, "target_folder", item.target_folder);
  append_key(out, "confidence");
  append_f32(out, item.confidence);
  append_text_member(out, "reason", item.reason);
  append_key(out, "is_protected");
  out += item.is_protected ? "true" : "false";
  append_text_member(out, "protection_reason", item.protection_reason);
  out.push_back('}');
}

std::string to_json_text(const ClassifyPlan& plan) {
  std::string out = "{";
  append_key(out, "categories");
  out.push_back('{');
  for (const auto& [key, items] : plan.categories) {
    append_key(out, key);
    append_items(out, items);
  }
  out.push_back('}');
  append_key(out, "category_ids");
  out.push_back('{');
  for (const auto& [key, id] : plan.category_ids) append_text_member(out, key, id);
  out.push_back('}');
  append_key(out, "unclassified");
  append_items(out, plan.unclassified);
  append_key(out, "protected");
  append_items(out, plan.protected_items);
  append_key(out, "total_files");
  out += std::to_string(plan.total_files);
  append_key(out, "confidence_avg");
  append_f32(out, plan.confidence_avg);
  out.push_back('}');
  return out;
}

}  // namespace qv::organize
