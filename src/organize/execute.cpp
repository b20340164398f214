#include "organize/execute.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "files/changes.hpp"
#include "core/moves.hpp"
#include "core/path_ops.hpp"

namespace qv::organize {

namespace {

constexpr std::string_view kArrow = " \xE2\x86\x92 ";

bool has_dot_part(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// A plan comes back from the page, where categories can be renamed freely: a target that is
// not a plain absolute folder could send files anywhere, so such items are refused.
std::optional<std::string> refusal(const ClassifyItem& item) {
  if (core::has_nul(item.file_path) || core::has_nul(item.target_folder)) return core::nul_path_error().message;
  if (!item.file_path.starts_with('/')) return "file path is not absolute";
  if (item.target_folder.empty()) return "target folder is empty";
  if (!item.target_folder.starts_with('/')) return "target folder is not absolute";
  if (has_dot_part(item.target_folder)) return "target folder holds \".\" or \"..\" parts";
  return std::nullopt;
}

// Lexical form for the same-path test: doubled separators, "." and ".." folded, no trailing
// separator; letter case kept.
std::string lexical(std::string_view path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

bool can_look_up(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> execute_classify_plan(const ClassifyPlan& plan) {
  std::vector<std::string> lines;
  auto failed = [&](const ClassifyItem& item, std::string_view why) {
    lines.push_back("Failed: " + item.file_path + std::string(kArrow) + std::string(why));
  };
  core::MoveBatch batch;
  for (const auto& [key, items] : plan.categories) {
    for (const auto& item : items) {
      if (item.is_protected) {
        lines.push_back("Skipped (protected): " + item.file_name);
        continue;
      }
      if (auto why = refusal(item)) {
        failed(item, *why);
        continue;
      }
      // Whatever stands at the target is left alone; only a failed lookup makes folders.
      if (!can_look_up(item.target_folder)) {
        if (auto made = files::create_dir(item.target_folder); !made) {
          failed(item, made.error().message);
          continue;
        }
      }
      auto name = core::last_component(item.file_path);
      if (!name) {
        failed(item, "file path names no file");
        continue;
      }
      if (lexical(item.file_path) == lexical(core::join_path(item.target_folder, *name))) continue;
      auto moved = core::move_into(item.file_path, item.target_folder, *name, false, &batch);
      if (moved) {
        lines.push_back(item.file_path + std::string(kArrow) + *moved);
      } else {
        failed(item, moved.error().message);
      }
    }
  }
  return lines;
}

}  // namespace qv::organize
