#include "organize/tags.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <set>
#include <unordered_map>

#include "core/fd.hpp"
#include "core/json_store.hpp"
#include "core/moves.hpp"
#include "core/paths.hpp"
#include "files/listing.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "core/utf8.hpp"

namespace qv::organize {

namespace fs = std::filesystem;
using core::ojson;

namespace {

constexpr std::array<const char*, 8> kPalette{"red", "orange", "green", "blue", "purple", "cyan", "pink", "yellow"};

// A file that parses but is not label -> array of texts is not a tag store: it is moved aside
// by the next change instead of being overwritten with that change alone.
bool is_tag_store(const ojson& doc) {
  if (!doc.is_object()) return false;
  for (const auto& [label, paths] : doc.items()) {
    if (!paths.is_array()) return false;
    for (const auto& p : paths)
      if (!p.is_string()) return false;
  }
  return true;
}

core::AppErrorKind no_place_error() {
  return core::AppErrorKind::io("no home folder and no private runtime folder to keep the tag store in");
}

core::Result<void> update_store(const std::function<bool(ojson& doc)>& change) {
  auto file = tags_file_path();
  if (!file) return std::unexpected(no_place_error());
  core::JsonStore store(*file, 2, is_tag_store);
  return store.update([&](ojson& doc) {
    if (!doc.is_object()) doc = ojson::object();
    return change(doc);
  });
}

bool list_contains(const ojson& list, std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const ojson& p) { return p.get_ref<const std::string&>() == path; });
}

// True only when the path is certainly gone: the entry itself cannot be found (ENOENT, or
// ENOTDIR because its parent is now a file) while the parent can be looked at and holds
// something. A detached drive, an offline share or a permission error fails at the parent or
// with another error, and an unmounted drive leaves its mount point as an empty folder: such
// tags stay, since keeping a stale tag a little longer costs less than dropping a live one.
bool certainly_gone(const std::string& path) {
  if (core::has_nul(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;  // there, maybe a link whose target is away
  const int err = errno;
  if (err != ENOENT && err != ENOTDIR) return false;
  auto parent = core::parent_text(path);
  if (!parent || parent->empty()) return false;
  if (err == ENOENT) {
    core::UniqueDir d = core::open_dir(parent->c_str());
    if (!d) return false;
    while (const dirent* de = ::readdir(d.get()))
      if (!core::is_dot_or_dotdot(de->d_name)) return true;
    return false;
  }
  struct stat pst {};
  return ::stat(parent->c_str(), &pst) == 0 && !S_ISDIR(pst.st_mode);
}

}  // namespace

std::optional<fs::path> tags_file_path() {
  if (auto data = core::data_dir()) return *data / "tags" / "tags.json";
  if (auto runtime = core::private_runtime_dir()) return *runtime / core::kDataDirName / "tags" / "tags.json";
  return std::nullopt;
}

ojson load_tag_store() {
  auto file = tags_file_path();
  struct stat st {};
  // Without a file there is nothing to lock; the store lock would create the folder.
  if (!file || ::lstat(file->c_str(), &st) != 0) return ojson::object();
  ojson doc = core::JsonStore(*file, 2, is_tag_store).load();
  return doc.is_object() ? doc : ojson::object();
}

ojson tag_colours(const ojson& store) {
  ojson out = ojson::object();
  std::size_t i = 0;
  for (const auto& [label, paths] : store.items()) out[label] = kPalette[i++ % kPalette.size()];
  return out;
}

core::Result<void> add_tag(const std::string& path, std::string_view tag) {
  std::string label(core::trim_white_space(core::to_valid_utf8(tag)));
  if (label.empty()) return std::unexpected(core::AppErrorKind::other("Tag name cannot be empty"));
  return update_store([&](ojson& doc) {
    ojson& list = doc[label];
    if (!list.is_array()) list = ojson::array();
    if (!list_contains(list, path)) list.push_back(path);
    return true;
  });
}

core::Result<void> remove_tag(const std::string& path, const std::string& tag) {
  return update_store([&](ojson& doc) {
    auto it = doc.find(tag);
    if (it != doc.end()) {
      ojson kept = ojson::array();
      for (auto& p : *it)
        if (p.get_ref<const std::string&>() != path) kept.push_back(std::move(p));
      if (kept.empty()) {
        doc.erase(it);
      } else {
        *it = std::move(kept);
      }
    }
    return true;  // rewritten also when nothing changed, as the first call creates the file
  });
}

core::Result<void> clear_all_tags() {
  auto file = tags_file_path();
  if (!file) return std::unexpected(no_place_error());
  return core::JsonStore(*file, 2, is_tag_store).save(ojson::object());
}

core::Result<void> carry_tags(const std::vector<std::pair<std::string, std::string>>& moves) {
  auto file = tags_file_path();
  struct stat st {};
  if (moves.empty() || !file || ::lstat(file->c_str(), &st) != 0) return {};
  // Paths compare in their plain form, so that "dir/", "dir/." and "a//b" meet the tags of the
  // item the move acted on.
  std::unordered_map<std::string, std::string> new_place;
  for (const auto& [from, to] : moves) {
    std::string f = core::plain_path(from), t = core::plain_path(to);
    if (!f.empty() && f != t) new_place.insert_or_assign(std::move(f), std::move(t));
  }
  // Where `path` is now, or nothing when no move touched it: the item itself or the nearest
  // moved folder above it.
  auto moved = [&](const std::string& path) -> std::optional<std::string> {
    const std::string plain = core::plain_path(path);
    for (std::size_t end = plain.size(); end != std::string::npos && end > 0; end = plain.rfind('/', end - 1)) {
      auto it = new_place.find(plain.substr(0, end));
      if (it != new_place.end()) return it->second + plain.substr(end);
    }
    return std::nullopt;
  };
  return update_store([&](ojson& doc) {
    bool changed = false;
    for (auto& [label, paths] : doc.items()) {
      ojson next = ojson::array();
      for (auto& p : paths) {
        auto now = moved(p.get_ref<const std::string&>());
        if (now) changed = true;
        std::string path = now ? std::move(*now) : p.get<std::string>();
        if (!list_contains(next, path)) next.push_back(std::move(path));
      }
      paths = std::move(next);
    }
    return changed;
  });
}

void follow_moves() {
  core::follow_moves({.record_dir = []() -> std::optional<fs::path> {
                        // Without a store there is nothing to follow, and nothing is made.
                        auto file = tags_file_path();
                        struct stat st {};
                        if (!file || ::lstat(file->c_str(), &st) != 0) return std::nullopt;
                        return file->parent_path();
                      },
                      .carry = carry_tags});
}

core::Result<std::vector<std::string>> tag_plan_files(const ClassifyPlan& plan) {
  std::vector<std::string> added;
  QV_TRY(update_store([&](ojson& doc) {
    added.clear();
    for (const auto& [key, items] : plan.categories) {
      for (const auto& item : items) {
        if (item.is_protected) continue;
        ojson& list = doc[key];
        if (!list.is_array()) list = ojson::array();
        // Kept as the listing shows it, the form the store is written in.
        std::string path = core::to_valid_utf8(item.file_path);
        if (list_contains(list, path)) continue;
        list.push_back(std::move(path));
        added.push_back(item.file_name + " \xE2\x86\x92 [" + key + "]");
      }
    }
    return true;
  }));
  return added;
}

std::vector<core::FileEntry> tag_file_entries(const std::string& tag) {
  ojson store = load_tag_store();
  std::vector<core::FileEntry> entries;
  std::set<std::string> gone;
  auto it = store.find(tag);
  if (it != store.end()) {
    for (const auto& p : *it) {
      const auto& path = p.get_ref<const std::string&>();
      // Paths are kept as the listing shows them; one that now stands for several items is
      // shown as none of them, and kept.
      auto real = core::resolve_shown_path(path);
      if (!real) continue;
      if (auto e = files::get_file_info(*real)) {
        entries.push_back(std::move(*e));
      } else if (certainly_gone(*real)) {
        gone.insert(path);
      }
    }
  }
  if (!gone.empty()) {
    // Only the gone paths leave, from the list as it is now: paths tagged since the load stay.
    auto saved = update_store([&](ojson& doc) {
      auto cur = doc.find(tag);
      if (cur == doc.end()) return false;
      ojson kept = ojson::array();
      for (auto& p : *cur)
        if (!gone.contains(p.get_ref<const std::string&>())) kept.push_back(std::move(p));
      if (kept.size() == cur->size()) return false;
      if (kept.empty()) {
        doc.erase(cur);
      } else {
        *cur = std::move(kept);
      }
      return true;
    });
    if (!saved) std::fprintf(stderr, "[Tags] could not drop missing paths: %s\n", core::display_app_error(saved.error()).c_str());
  }

  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(files::name_key(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
  std::vector<core::FileEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

}  // namespace qv::organize
