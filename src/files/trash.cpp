#include "files/trash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/path_ops.hpp"
#include "core/utf8.hpp"
#include "platform/trash.hpp"

namespace qv::files {

namespace {

using core::AppErrorKind;
using core::json;
using core::ojson;

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

std::uint64_t seconds_to_millis(std::int64_t s) { return s > 0 ? static_cast<std::uint64_t>(s) * 1000 : 0; }

core::Result<std::vector<platform::TrashEntry>> list_bin() {
  auto entries = platform::list_trash_entries();
  if (!entries) return std::unexpected(entries.error().after("Failed to list system trash: "));
  return entries;
}

}  // namespace

ojson to_json(const TrashItem& t) {
  ojson o = ojson::object();
  o["name"] = t.name;
  o["original_path"] = t.original_path;
  o["trash_path"] = t.trash_path;
  o["deleted_at"] = t.deleted_at;
  o["size"] = t.size;
  o["is_dir"] = t.is_dir;
  return o;
}

ojson to_json(const MoveSummary& s) {
  ojson o = ojson::object();
  o["moved"] = s.moved;
  o["failed"] = s.failed;
  return o;
}

ojson to_json(const RestoreSummary& s) {
  ojson o = ojson::object();
  o["restored"] = s.restored;
  o["failed"] = s.failed;
  o["reasons"] = s.reasons;
  o["renamed"] = s.renamed;
  return o;
}

namespace {
const core::FieldSpec kRestoreItemFields[] = {{"trash_path", core::check_string},
                                              {"original_path", core::check_string}};
}

std::optional<std::string> check_trash_restore_item(const json& v) {
  auto r = core::read_record(v, "struct TrashRestoreItem", kRestoreItemFields);
  if (!r) return r.error();
  return std::nullopt;
}

TrashRestoreItem read_trash_restore_item(const json& v) {
  auto r = core::read_record(v, "struct TrashRestoreItem", kRestoreItemFields);
  if (!r) return {};
  return {(*r)[0].get<std::string>(), (*r)[1].get<std::string>()};
}

namespace {

// Moves one item and gives the journal entry that describes it.
core::Result<TrashJournalEntry> trash_one(const std::string& path) {
  if (core::has_nul(path)) return std::unexpected(core::nul_path_error());
  const std::string item = core::item_path(path);
  // The item itself, not what a link leads to: a dangling link can be trashed, and a link to
  // a folder is a small file here.
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return std::unexpected(AppErrorKind::not_found(path));
  TrashJournalEntry entry;
  entry.original_path = path;
  entry.name = core::last_component(path).value_or("");
  entry.is_dir = S_ISDIR(st.st_mode);
  std::optional<std::uint64_t> disk;
  if (entry.is_dir) {
    auto usage = platform::tree_usage(item);
    entry.size = usage.bytes;
    disk = usage.disk;
  } else {
    entry.size = static_cast<std::uint64_t>(st.st_size);
  }
  entry.deleted_at = now_millis();

  auto id = platform::trash_item(item, disk);
  if (!id) return std::unexpected(id.error().after("Failed to move to system trash: "));
  // The trash names the new item exactly, so no search by name and time is needed to find it.
  entry.key = *id;
  return entry;
}

// The journal is an aid to the listing: the items are where they were put whatever becomes of
// it, so a journal that cannot be read or saved is reported here and never to the caller.
void report_journal(const core::Result<void>& saved) {
  if (!saved)
    std::fprintf(stderr, "[Trash] the trash journal was not updated: %s\n", core::display_app_error(saved.error()).c_str());
}

void journal_moved(const std::vector<TrashJournalEntry>& added) {
  report_journal(update_trash_journal([&](std::vector<TrashJournalEntry>& entries) {
    // An older entry of one of these ids belongs to an item that has left the trash since.
    std::erase_if(entries, [&](const TrashJournalEntry& e) {
      return std::any_of(added.begin(), added.end(), [&](const TrashJournalEntry& a) { return a.key == e.key; });
    });
    entries.insert(entries.end(), added.begin(), added.end());
    return true;
  }));
}

}  // namespace

core::Result<void> move_path_to_trash(const std::string& path) {
  journal_moved({QV_TRY(trash_one(path))});
  return {};
}

core::Result<std::vector<TrashItem>> list_trash_items() {
  const auto journal = load_trash_journal();
  const auto entries = QV_TRY(list_bin());

  // An exact id wins over the whole journal; a bare name only speaks for entries written
  // without an id.
  std::unordered_map<std::string, const TrashJournalEntry*> by_id, by_name;
  for (const auto& j : journal) (is_name_keyed(j) ? by_name : by_id).try_emplace(j.key, &j);

  std::vector<TrashItem> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    TrashItem t;
    t.name = e.name;
    t.trash_path = e.id;
    t.deleted_at = seconds_to_millis(e.deleted_at);
    const std::string from_bin = core::join_path(e.original_dir, e.name);
    const TrashJournalEntry* j = nullptr;
    if (e.look_alike) {
      // An entry of the text such items share may describe either: the trash's own record says.
    } else if (auto it = by_id.find(e.id); it != by_id.end()) {
      j = it->second;
    } else if (auto nt = by_name.find(e.name); nt != by_name.end()) {
      j = nt->second;
    }
    if (j != nullptr) {
      t.size = j->size;
      t.is_dir = j->is_dir;
      t.original_path = j->original_path.empty() ? from_bin : j->original_path;
    } else {
      t.original_path = from_bin;
      if (auto sz = platform::trash_entry_size(e)) {
        t.is_dir = sz->is_dir;
        t.size = sz->is_dir ? 0 : sz->value;
      }
    }
    rows.push_back(std::move(t));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TrashItem& a, const TrashItem& b) { return a.deleted_at > b.deleted_at; });
  return rows;
}

namespace {

// The item a row's id names in `entries`.
core::Result<const platform::TrashEntry*> find_entry(const std::vector<platform::TrashEntry>& entries,
                                                     const std::string& trash_path) {
  // The id as listed now wins over one an item was listed under before.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const platform::TrashEntry& e) { return e.id == trash_path; });
  if (it == entries.end())
    it = std::find_if(entries.begin(), entries.end(),
                      [&](const platform::TrashEntry& e) { return platform::is_entry_id(e, trash_path); });
  if (it == entries.end()) {
    // An id listed before a look-alike came beside it: the one item whose real path it stands
    // for, refused when it stands for several.
    const std::string real = QV_TRY(core::resolve_shown_path(trash_path));
    it = std::find_if(entries.begin(), entries.end(),
                      [&](const platform::TrashEntry& e) { return e.files_path == real; });
  }
  if (it == entries.end()) return std::unexpected(AppErrorKind::not_found(trash_path));
  return &*it;
}

core::Result<RestoredPlace> restore_entry(const platform::TrashEntry* it, const std::string& trash_path) {
  auto restored = platform::restore_trash_entry(*it);
  if (!restored) return std::unexpected(restored.error().after("Failed to restore from system trash: "));
  const std::string name = it->name;
  // A look-alike's entry sits under the text it shares with the others and may describe this
  // item: left there, it would be taken for the one that stays once that one is alone.
  const std::string shared = it->look_alike ? core::to_valid_utf8(it->files_path) : trash_path;
  report_journal(update_trash_journal([&](std::vector<TrashJournalEntry>& journal) {
    // The entries that described this item: its id's, else the name-keyed ones that stood in
    // for it. Entries of other items with the same name stay.
    std::size_t removed =
        std::erase_if(journal, [&](const TrashJournalEntry& e) { return e.key == trash_path || e.key == shared; });
    if (removed == 0)
      removed = std::erase_if(journal, [&](const TrashJournalEntry& e) { return is_name_keyed(e) && e.key == name; });
    return removed > 0;
  }));
  const bool renamed = *restored != it->original_path;
  return RestoredPlace{std::move(*restored), renamed};
}

}  // namespace

core::Result<RestoredPlace> restore_trash_item(const std::string& trash_path, const std::string& /*original_path*/) {
  const auto entries = QV_TRY(list_bin());
  return restore_entry(QV_TRY(find_entry(entries, trash_path)), trash_path);
}

core::Result<void> purge_trash() {
  const auto entries = QV_TRY(list_bin());
  if (!entries.empty()) {
    if (auto r = platform::purge_trash_entries(entries); !r)
      return std::unexpected(r.error().after("Failed to purge system trash: "));
  }
  report_journal(save_trash_journal({}));
  return {};
}

namespace {

// Whether the items of a batch can be trashed side by side with the same outcome as one after
// another: no item twice and none inside another (by their real folders), so that no item's
// move changes what another names.
bool independent_items(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> places;
  places.reserve(paths.size());
  for (const auto& p : paths) {
    if (core::has_nul(p)) return false;
    const std::string item = core::item_path(p);
    auto name = core::last_component(item);
    auto parent = core::parent_text(item);
    if (!name || !parent) return false;
    auto canon = core::canonical_path(parent->empty() ? std::string(".") : *parent);
    if (!canon) return false;
    if (!places.insert(core::join_path(*canon, *name)).second) return false;
  }
  for (const auto& place : places) {
    for (std::size_t cut = place.rfind('/'); cut != std::string::npos && cut > 0; cut = place.rfind('/', cut - 1))
      if (places.contains(place.substr(0, cut))) return false;
  }
  return true;
}

}  // namespace

MoveSummary trash_batch_job(const std::vector<std::string>& paths) {
  // One journal rewrite for the whole batch: a rewrite per item makes a large selection take
  // quadratic time and one sync per file.
  MoveSummary s;
  std::vector<std::optional<core::Result<TrashJournalEntry>>> done(paths.size());
  // Each item waits for its info file to reach the disk before it moves; several items at once
  // share the file system's journal commits instead of paying one each.
  constexpr std::size_t kSideBySideFrom = 16;
  constexpr std::size_t kThreads = 8;
  if (paths.size() >= kSideBySideFrom && independent_items(paths)) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) done[i] = trash_one(paths[i]);
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t t = 1; t < kThreads; ++t) helpers.emplace_back(work);
      work();
    }
  } else {
    for (std::size_t i = 0; i < paths.size(); ++i) done[i] = trash_one(paths[i]);
  }
  std::vector<TrashJournalEntry> added;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (*done[i])
      added.push_back(std::move(**done[i]));
    else
      s.failed.push_back(paths[i]);
  }
  if (!added.empty()) journal_moved(added);
  s.moved = added.size();
  return s;
}

RestoreSummary restore_batch_job(const std::vector<TrashRestoreItem>& items) {
  RestoreSummary s;
  // Every row is looked up in the one listing the batch starts from: an item that leaves
  // changes the ids its look-alikes are listed under, never which item a row names.
  const auto entries = list_bin();
  std::set<const platform::TrashEntry*> done;
  for (const auto& item : items) {
    auto back = [&]() -> core::Result<RestoredPlace> {
      const auto* e = QV_TRY(entries ? find_entry(*entries, item.trash_path) : std::unexpected(entries.error()));
      if (!done.insert(e).second) return std::unexpected(AppErrorKind::not_found(item.trash_path));
      return restore_entry(e, item.trash_path);
    }();
    if (!back) {
      s.failed.push_back(item.trash_path);
      s.reasons.push_back(core::app_error_to_string(back.error()));
      continue;
    }
    ++s.restored;
    if (back->renamed) s.renamed.push_back(std::move(back->path));
  }
  return s;
}

}  // namespace qv::files
