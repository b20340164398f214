#pragma once
// The recycle bin as the front end sees it: moving items there, listing them with the place
// each came from, restoring and purging, and the journal that remembers what this program put
// there (the path as given, the size, whether it was a folder).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::files {

// ---- journal: trash_journal.json in the data folder ----

struct TrashJournalEntry {
  std::string key;  // the item's id in the trash; its bare name where no id was known
  std::string original_path;
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::uint64_t deleted_at = 0;  // milliseconds since 1970
};

std::optional<std::filesystem::path> trash_journal_path();
// Entries in file order; empty when there is no home, no file, or a file that does not fit.
std::vector<TrashJournalEntry> load_trash_journal();
// One load-change-save cycle under the store's lock. When `change` returns true the journal is
// saved, less the entries whose item has left the trash. Without a home nothing is written.
core::Result<void> update_trash_journal(const std::function<bool(std::vector<TrashJournalEntry>&)>& change);
core::Result<void> save_trash_journal(const std::vector<TrashJournalEntry>& entries);

// An entry keyed by a bare name (no id was found when it was written) rather than by an id.
inline bool is_name_keyed(const TrashJournalEntry& e) { return !e.key.starts_with('/'); }

// ---- records ----

struct TrashItem {
  std::string name;
  std::string original_path;
  std::string trash_path;
  std::uint64_t deleted_at = 0;  // milliseconds
  std::uint64_t size = 0;
  bool is_dir = false;
};

struct TrashRestoreItem {
  std::string trash_path;
  std::string original_path;
};

struct MoveSummary {
  std::uint64_t moved = 0;
  std::vector<std::string> failed;
};

struct RestoreSummary {
  std::uint64_t restored = 0;
  std::vector<std::string> failed;   // trash ids of the items that stayed
  std::vector<std::string> reasons;  // why each of `failed` stayed, in the same order
  std::vector<std::string> renamed;  // where items whose place was taken came back
};

core::ojson to_json(const TrashItem& t);
core::ojson to_json(const MoveSummary& s);
core::ojson to_json(const RestoreSummary& s);

// The reader of one TrashRestoreItem argument: an object with both keys, or an array of the
// two texts. Returns the mismatch text.
std::optional<std::string> check_trash_restore_item(const core::json& v);
TrashRestoreItem read_trash_restore_item(const core::json& v);  // of a checked value

// ---- operations ----

core::Result<void> move_path_to_trash(const std::string& path);
core::Result<std::vector<TrashItem>> list_trash_items();
// Where a restored item came back: its original place, or "name (n)" beside it when that was taken.
struct RestoredPlace {
  std::string path;
  bool renamed = false;
};
core::Result<RestoredPlace> restore_trash_item(const std::string& trash_path, const std::string& original_path);
core::Result<void> purge_trash();
MoveSummary trash_batch_job(const std::vector<std::string>& paths);
RestoreSummary restore_batch_job(const std::vector<TrashRestoreItem>& items);

}  // namespace qv::files
