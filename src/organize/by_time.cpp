/*
 * Groups files into year and month folders by modification time, and holds helpers for the
 * file-list argument and the mean confidence. Time sorting uses neither a category table nor a
 * model, so its items carry no category id. Protected files are set apart before their time is
 * read.
 */
#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "core/path_ops.hpp"
#include "organize/categories.hpp"
#include "organize/classify.hpp"
#include "organize/protection.hpp"

namespace qv::organize {

// A value that is not an array gives an empty list, but a malformed entry makes at() or get()
// throw, so the shape must be checked first.
std::vector<ListedFile> read_listed_files(const core::json& v) {
  std::vector<ListedFile> files;
  if (!v.is_array()) return files;
  files.reserve(v.size());
  for (const auto& f : v)
    files.push_back({f.at(0).get<std::string>(), f.at(1).get<std::string>(), f.at(2).get<std::string>()});
  return files;
}

core::Result<core::json> resolve_listed_file_paths(const core::json& v) {
  core::json files = v;
  if (!files.is_array()) return files;
  // Only the path is replaced; name and kind stay as listed. Entries of another shape pass through
  // unchanged.
  for (auto& f : files)
    if (f.is_array() && !f.empty() && f[0].is_string()) f[0] = QV_TRY(core::resolve_shown_path(f[0].get_ref<const std::string&>()));
  return files;
}

float mean_confidence(const std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

namespace {

std::string date_key(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is dated by its target. A time of zero or less counts
  // as unknown.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec <= 0) return "Unknown date";
  std::time_t t = st.st_mtim.tv_sec;
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "1970/01";
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 give "2024/05"; the slash makes two
  // folder levels.
  return fmt::format("{:04}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

}  // namespace

ClassifyPlan classify_by_time(const std::vector<ListedFile>& files) {
  ClassifyPlan plan;
  std::vector<float> confidences;
  for (const auto& f : files) {
    if (auto reason = path_protection_reason(f.path)) {
      plan.protected_items.push_back(protected_item(f.path, f.name, *reason));
      continue;
    }
    std::string key = date_key(f.path);
    ClassifyItem item;
    item.file_path = f.path;
    item.file_name = f.name;
    item.category = key;
    item.tag = key;
    item.target_folder = parent_dir_string(f.path) + "/" + key;
    item.reason = "Date archive";
    item.confidence = 0.95f;
    plan.categories[key].push_back(std::move(item));
    confidences.push_back(0.95f);
  }
  plan.total_files = files.size();
  plan.confidence_avg = mean_confidence(confidences);
  return plan;
}

}  // namespace qv::organize
