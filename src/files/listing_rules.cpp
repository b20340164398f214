/*
 * Decides which directory entries a listing leaves out and puts lists of FileEntry in order.
 * Folder names are matched as spelled against the tables, while file names are matched by their
 * lowered key from name_key. Both kinds of sort order a list of indices first, folders ahead of
 * files, and move the entries only once that order is settled, so the keys can be looked up by
 * original position while comparing. Sort options arrive as JSON and go through check_sort_options
 * before read_sort_options takes them apart.
 */
#include "files/listing_rules.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>

#include <tbb/parallel_sort.h>

namespace qv::files {

namespace {

using namespace std::string_view_literals;

// Hidden under whatever parent. The match is byte for byte, so "build" is left out while "Build"
// is shown.
constexpr std::array kAlwaysHiddenDirs = {
    "$RECYCLE.BIN"sv, ".Spotlight-V100"sv, ".Trashes"sv, ".cargo"sv, ".config"sv, ".fseventsd"sv, ".git"sv,
    ".hg"sv, ".npm"sv, ".rustup"sv, ".svn"sv, ".venv"sv, ".vol"sv, "Application Support"sv, "Caches"sv,
    "Containers"sv, "DerivedData"sv, "Group Containers"sv, "Library"sv, "Logs"sv, "Lost+Dir"sv, "PerfLogs"sv,
    "Preferences"sv, "Program Files"sv, "Program Files (x86)"sv, "ProgramData"sv, "Saved Application State"sv,
    "System Volume Information"sv, "Windows"sv, "__pycache__"sv, "build"sv, "dist"sv, "node_modules"sv,
    "target"sv, "venv"sv};

// Hidden only when the listed folder is exactly "/".
constexpr std::array kRootOnlyHiddenDirs = {"Applications"sv, "System"sv, "Volumes"sv, "cores"sv, "private"sv};

constexpr std::array kUnixSystemDirs = {"bin"sv,  "boot"sv, "dev"sv,  "etc"sv,   "home"sv, "lib"sv,  "lib32"sv,
                                        "lib64"sv, "media"sv, "mnt"sv, "opt"sv,  "proc"sv, "root"sv, "run"sv,
                                        "sbin"sv, "srv"sv,  "sys"sv,  "tmp"sv,   "usr"sv,  "var"sv};

// Spelled in lower case because the parent is lowered before the comparison.
constexpr std::array kUnixSystemParents = {
    "/"sv,         "/bin"sv,     "/sbin"sv,      "/lib"sv,  "/lib64"sv, "/lib32"sv, "/usr"sv,
    "/usr/bin"sv,  "/usr/sbin"sv, "/usr/lib"sv,  "/usr/local"sv, "/etc"sv, "/var"sv, "/dev"sv,
    "/proc"sv,     "/sys"sv,     "/boot"sv,      "/run"sv,  "/srv"sv,   "/system"sv, "/private"sv};

// Whole name keys, hence lower case: "Thumbs.db" is found as "thumbs.db".
constexpr std::array kHiddenFileNames = {"thumbs.db"sv,    "desktop.ini"sv,  "ntuser.dat"sv, "ntuser.dat.log"sv,
                                         "ntuser.ini"sv,   "pagefile.sys"sv, "hiberfil.sys"sv, "swapfile.sys"sv,
                                         "config.sys"sv,   "io.sys"sv,       "msdos.sys"sv,  "boot.ini"sv,
                                         "ntldr"sv,        "bootmgr"sv};

// Matched at the start of the name key, so ".vol" also hides a file called ".volumes".
constexpr std::array kHiddenFilePrefixes = {".ds_store"sv,  ".localized"sv, ".fseventsd"sv, ".spotlight-v100"sv,
                                            ".trashes"sv,   ".vol"sv,       "mach_kernel"sv, "boot.efi"sv,
                                            ".icon"sv,      "com.apple."sv, ".apple"sv,     "icon\r"sv};

template <class A>
bool contains(const A& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}


}  // namespace

bool is_hidden_system_entry(std::string_view name, bool is_dir, std::string_view parent) {
  if (is_dir) {
    if (contains(kAlwaysHiddenDirs, name)) return true;
    if (parent == "/" && contains(kRootOnlyHiddenDirs, name)) return true;
    // These common names are hidden only at or below a system parent. "lib" in "/usr/local/share"
    // is hidden because "/usr" is followed by '/', but "lib" in "/home/x/project" is shown. The
    // '/' test keeps "/usrdata" from counting as "/usr", and it also means the entry "/" matches
    // the root itself but not "/home".
    if (contains(kUnixSystemDirs, name)) {
      std::string p = core::lower_utf8(parent, core::IllFormed::Keep);
      for (std::string_view r : kUnixSystemParents) {
        if (p == r) return true;
        if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return true;
      }
    }
    return false;
  }
  // list_directory calls the key form directly for files, as it already holds the key and need not
  // lower the name twice.
  return is_hidden_system_file(name_key(name));
}

bool is_hidden_system_file(std::string_view key) {
  if (contains(kHiddenFileNames, key)) return true;
  for (std::string_view prefix : kHiddenFilePrefixes)
    if (key.starts_with(prefix)) return true;
  return false;
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string t = core::to_valid_utf8(path);
  // Tested before the shorter prefix, which this form starts with as well. Eight characters go and
  // the two leading backslashes are put back.
  if (t.starts_with("\\\\?\\UNC\\")) return "\\\\" + t.substr(8);
  if (t.starts_with("\\\\?\\")) return t.substr(4);
  // Hands back the original bytes and not the converted copy, because list_directory opens the
  // folder by this text.
  return std::string(path);
}

namespace {
// less receives indices into entries as they stood on entry, so nothing may be moved until the
// sort has finished.
template <class Less>
void sort_by_keys(std::vector<core::FileEntry>& entries, Less less) {
  std::vector<std::size_t> idx(entries.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return less(x, y); });
  std::vector<core::FileEntry> out;
  out.reserve(entries.size());
  for (std::size_t i : idx) out.push_back(std::move(entries[i]));
  entries = std::move(out);
}
}  // namespace

void sort_listing(std::vector<core::FileEntry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(name_key(e.name));
  sort_listing(entries, keys);
}

void sort_listing(std::vector<core::FileEntry>& entries, const std::vector<std::string>& keys) {
  if (entries.size() < 2) return;
  auto less = [&](std::size_t x, std::size_t y) {
    if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
    return keys[x] < keys[y];
  };
  // A large folder is sorted on every core; its position breaks ties, which gives exactly the
  // stable order.
  constexpr std::size_t kParallelFrom = 8192;
  if (entries.size() < kParallelFrom) {
    sort_by_keys(entries, less);
    return;
  }
  std::vector<std::size_t> idx(entries.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  tbb::parallel_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
    if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
    int c = keys[x].compare(keys[y]);
    return c != 0 ? c < 0 : x < y;
  });
  // The order is applied in place, cycle by cycle, rather than into a second list.
  for (std::size_t start = 0; start < idx.size(); ++start) {
    if (idx[start] == start) continue;
    // idx[at] names the entry that belongs at position at. With idx {2, 0, 1}, entry 0 is held,
    // entry 2 moves to 0, entry 1 moves to 2, and the held one lands at 1. Setting idx[at] to at
    // marks a position as done, so the outer loop passes over the rest of the cycle.
    core::FileEntry held = std::move(entries[start]);
    std::size_t at = start;
    while (idx[at] != start) {
      const std::size_t from = idx[at];
      entries[at] = std::move(entries[from]);
      idx[at] = at;
      at = from;
    }
    entries[at] = std::move(held);
    idx[at] = at;
  }
}

// No value means the options are well formed; otherwise the text is the error.
std::optional<std::string> check_sort_options(const core::json& v) {
  static const std::array<core::FieldSpec, 2> fields{{{"field", core::check_string}, {"ascending", core::check_bool}}};
  auto r = core::read_record(v, "struct SortOptions", fields);
  if (!r) return r.error();
  return std::nullopt;
}

SortOptions read_sort_options(const core::json& v) {
  // The array form is read by position, field first and then direction.
  if (v.is_array()) return {v[0].get<std::string>(), v[1].get<bool>()};
  return {v.at("field").get<std::string>(), v.at("ascending").get<bool>()};
}

namespace {
enum class Field { Modified, Size, Kind, Name };
Field field_of(std::string_view f) {
  if (f == "modified") return Field::Modified;
  if (f == "size") return Field::Size;
  if (f == "kind") return Field::Kind;
  return Field::Name;
}
// ka and kb are dereferenced only for Field::Name and may be null for the other fields.
std::weak_ordering by_field(Field f, const core::FileEntry& a, const core::FileEntry& b, const std::string* ka,
                            const std::string* kb) {
  switch (f) {
    case Field::Modified: return a.modified <=> b.modified;
    case Field::Size: return a.size <=> b.size;
    case Field::Kind: return a.kind.compare(b.kind) <=> 0;
    case Field::Name: return ka->compare(*kb) <=> 0;
  }
  return std::weak_ordering::equivalent;
}
}  // namespace

void sort_entries(std::vector<core::FileEntry>& entries, const SortOptions& o) {
  Field f = field_of(o.field);
  std::vector<std::string> keys;
  // Lowering a name is done once per entry here instead of in each comparison, and skipped when
  // another field decides.
  if (f == Field::Name) {
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(name_key(e.name));
  }
  // One stable sort with folders first and the field inside each group gives the same order
  // as the field sort followed by a stable folders-first sort.
  sort_by_keys(entries, [&](std::size_t x, std::size_t y) {
    if (entries[x].is_dir != entries[y].is_dir) return entries[x].is_dir;
    const std::string* kx = keys.empty() ? nullptr : &keys[x];
    const std::string* ky = keys.empty() ? nullptr : &keys[y];
    auto c = by_field(f, entries[x], entries[y], kx, ky);
    // Only the field order is reversed, so folders stay first when descending. Equal values give
    // false in both directions, which keeps their earlier order; negating c < 0 instead would make
    // equal entries each less than the other.
    return o.ascending ? c < 0 : c > 0;
  });
}

}  // namespace qv::files
