#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/json_store.hpp"
#include "core/fd.hpp"
#include "core/paths.hpp"
#include "core/path_ops.hpp"
#include "files/trash.hpp"

namespace qv::files {

namespace {

using core::json;
using core::ojson;

std::optional<TrashJournalEntry> read_entry(const ojson& v) {
  static const core::FieldSpec fields[] = {
      {"key", core::check_string},         {"original_path", core::check_string}, {"name", core::check_string},
      {"size", core::check_u64},           {"is_dir", core::check_bool},          {"deleted_at", core::check_u64},
  };
  auto r = core::read_record(json(v), "struct TrashJournalEntry", fields);
  if (!r) return std::nullopt;
  const auto& f = *r;
  return TrashJournalEntry{f[0].get<std::string>(),   f[1].get<std::string>(), f[2].get<std::string>(),
                           f[3].get<std::uint64_t>(), f[4].get<bool>(),        f[5].get<std::uint64_t>()};
}

// The entries of a document that fits the journal's format; none otherwise.
std::optional<std::vector<TrashJournalEntry>> read_entries(const ojson& doc) {
  if (!doc.is_array()) return std::nullopt;
  std::vector<TrashJournalEntry> out;
  out.reserve(doc.size());
  for (const auto& v : doc) {
    auto e = read_entry(v);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

ojson to_doc(const std::vector<TrashJournalEntry>& entries) {
  ojson doc = ojson::array();
  for (const auto& e : entries) {
    ojson o = ojson::object();
    o["key"] = e.key;
    o["original_path"] = e.original_path;
    o["name"] = e.name;
    o["size"] = e.size;
    o["is_dir"] = e.is_dir;
    o["deleted_at"] = e.deleted_at;
    doc.push_back(std::move(o));
  }
  return doc;
}

// A file that parses but does not fit is kept aside like an unparsable one rather than being
// replaced by the next change.
core::JsonStore journal_store(const std::filesystem::path& file) {
  return core::JsonStore(file, 2, [](const ojson& doc) { return read_entries(doc).has_value(); });
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether an item exists whose path, made valid UTF-8, reads as `text` (components from `at`
// on still to match below the real folder `real`). Ids are such texts, so the trash name or
// the trash folder of an item may have had bytes that are not UTF-8 in place of each U+FFFD:
// those components are found among the folder's entries by their real bytes. Anything that
// cannot be looked at counts as there.
bool exists_as_text(const std::string& real, std::string_view text, std::size_t at, int& budget) {
  while (at < text.size() && text[at] == '/') ++at;
  if (at >= text.size()) {
    struct stat st {};
    return ::lstat(real.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  }
  std::size_t end = text.find('/', at);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view comp = text.substr(at, end - at);
  if (comp.find(kReplacement) == std::string_view::npos) return exists_as_text(core::join_path(real, comp), text, end, budget);
  std::vector<std::string> matches;
  {
    core::UniqueDir d = core::open_dir(real.c_str());
    if (!d) return errno != ENOENT && errno != ENOTDIR;
    while (const dirent* de = ::readdir(d.get()))
      if (core::to_valid_utf8(de->d_name) == comp) matches.emplace_back(de->d_name);
  }
  for (const auto& m : matches) {
    if (--budget < 0) return true;  // too many look-alikes to tell
    if (exists_as_text(core::join_path(real, m), text, end, budget)) return true;
  }
  return false;
}

bool id_is_gone(const TrashJournalEntry& e) {
  if (is_name_keyed(e)) return false;
  if (e.key.find(kReplacement) == std::string::npos) {
    struct stat st {};
    return ::lstat(e.key.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }
  int budget = 64;
  return !exists_as_text("/", e.key, 0, budget);
}

}  // namespace

std::optional<std::filesystem::path> trash_journal_path() {
  auto dir = core::data_dir();
  if (!dir) return std::nullopt;
  return *dir / "trash_journal.json";
}

std::vector<TrashJournalEntry> load_trash_journal() {
  auto path = trash_journal_path();
  if (!path) return {};
  return read_entries(journal_store(*path).load()).value_or(std::vector<TrashJournalEntry>{});
}

core::Result<void> update_trash_journal(const std::function<bool(std::vector<TrashJournalEntry>&)>& change) {
  auto path = trash_journal_path();
  if (!path) {
    std::vector<TrashJournalEntry> none;
    change(none);
    return {};
  }
  return journal_store(*path).update([&](ojson& doc) {
    auto entries = read_entries(doc).value_or(std::vector<TrashJournalEntry>{});
    if (!change(entries)) return false;
    // Items that left the trash by other means (another program, a purge elsewhere) would
    // otherwise stay for ever and could lend their data to a later item of the same id.
    std::erase_if(entries, id_is_gone);
    doc = to_doc(entries);
    return true;
  });
}

core::Result<void> save_trash_journal(const std::vector<TrashJournalEntry>& entries) {
  auto path = trash_journal_path();
  if (!path) return {};
  return journal_store(*path).save(to_doc(entries));
}

}  // namespace qv::files
