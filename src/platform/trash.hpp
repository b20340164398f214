#pragma once
// The recycle bin of a freedesktop.org desktop: the home trash under $XDG_DATA_HOME/Trash and
// one trash per other mounted file system ($topdir/.Trash/$uid or $topdir/.Trash-$uid), each
// with files/, info/*.trashinfo and the directorysizes cache, shared with every other program
// that follows the freedesktop.org trash format. Errors are description texts (`Other`) that keep
// the errno behind them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::platform {

struct TrashEntry {
  std::string id;             // absolute path of the item in its trash's files folder, as UTF-8 text
  std::string files_path;     // that path as the file system spells it
  std::string info_path;      // its .trashinfo
  std::string trash_dir;      // the trash folder holding both
  std::string name;           // the item's name before deletion, as UTF-8 text
  std::string original_dir;   // the folder it was deleted from, as UTF-8 text
  std::string original_path;  // where a restore puts it, as the file system spells it
  std::int64_t deleted_at = 0;  // seconds since 1970; 0 when the info file has no readable date
  std::string volume_top;     // the top folder of the file system whose own trash holds it; empty for the home trash
  // Its path reads like another item's once made valid UTF-8, so the id is not the one text
  // both would have, and what was recorded under that text cannot tell which of them it was.
  bool look_alike = false;
};

// A file's size in bytes, or a folder's number of entries.
struct TrashEntrySize {
  bool is_dir = false;
  std::uint64_t value = 0;
};

// What a folder tree takes, links never followed: the apparent bytes of everything below it
// (folders themselves not counted), and the disk space of the whole tree, the folder included,
// as `du -B1` counts it.
struct TreeUsage {
  std::uint64_t bytes = 0;
  std::uint64_t disk = 0;
};
TreeUsage tree_usage(const std::string& dir);

// The home trash folder: $XDG_DATA_HOME/Trash, else <home>/.local/share/Trash.
std::optional<std::string> home_trash_dir();

// Moves one item (a link as the link) into the trash of its file system and returns its id.
// `dir_disk_usage` is the folder's `du -B1` figure for the directorysizes cache when the
// caller has already walked it.
core::Result<std::string> trash_item(const std::string& path,
                                                   std::optional<std::uint64_t> dir_disk_usage = {});

// Every item of every trash the user has, home trash first, then the mounts in table order,
// each trash's items by name. Ids are distinct: where paths differ only in bytes that are not
// UTF-8, the one that is the text keeps it and the others write those bytes as %XX.
core::Result<std::vector<TrashEntry>> list_trash_entries();

// Whether `id` names the item: its id, or the id it was listed under while a look-alike was there.
bool is_entry_id(const TrashEntry& e, std::string_view id);

core::Result<TrashEntrySize> trash_entry_size(const TrashEntry& e);

// Puts the item back where it was deleted from, re-creating missing folders above it; when
// anything exists at that place, beside it under the first free "name (n)". Gives the path used.
// An item of another file system's trash goes back only below that file system's top folder and
// on it: elsewhere its restore is refused.
core::Result<std::string> restore_trash_entry(const TrashEntry& e);

// Deletes the items for good; goes on past a failure and reports the first one.
core::Result<void> purge_trash_entries(const std::vector<TrashEntry>& entries);

// The fields of a .trashinfo file, read from any trash on the machine (so from outside input).
struct TrashInfo {
  std::string path;  // decoded, as written (absolute or relative to the trash's top folder)
  std::int64_t deleted_at = 0;
};
// Nothing when the file names no place, or one with a NUL or a ".." component.
std::optional<TrashInfo> parse_trashinfo(std::string_view text);

// The Path value encoding of .trashinfo files (URI escaping, "/" kept) and its decoding; a
// malformed escape is kept as written.
std::string trash_path_encode(std::string_view raw);
std::string trash_path_decode(std::string_view text);

}  // namespace qv::platform
