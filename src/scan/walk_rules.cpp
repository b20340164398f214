/*
 * Holds the rules on what a scan walks and what counts as hidden or as the program's own.
 * scan_entry_filter judges single entries by name, is_hidden_path judges a whole path, and
 * OwnFolders recognises the program's data folders and trash folders. resolve_search_roots turns a
 * request into the list of roots, taking the volume list from a replaceable lister guarded by a
 * mutex.
 */
#include "scan/walk_rules.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/json.hpp"
#include "core/path_ops.hpp"
#include "core/paths.hpp"
#include "platform/trash.hpp"
#include "core/text_case.hpp"
#include "files/places.hpp"
#include "scan/testing.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

// Looked up anew on each call; a folder that cannot be determined is simply left out. The legacy
// data folder is taken to be a sibling of the present one.
OwnFolders OwnFolders::current() {
  std::vector<std::string> roots;
  if (auto data = core::data_dir()) {
    roots.push_back(data->string());
    roots.push_back((data->parent_path() / core::kLegacyDataDirName).string());
  }
  if (auto trash = platform::home_trash_dir()) roots.push_back(*trash);
  return OwnFolders(std::move(roots));
}

bool OwnFolders::holds(std::string_view path) const {
  for (const auto& root : roots_)
    if (core::is_same_or_inside(root, path)) return true;
  // Each volume's trash sits at the volume's top as ".Trash/<uid>" or ".Trash-<uid>".
  std::size_t start = 0;
  // Whole components are compared, at any depth: "/mnt/usb/.Trash-1000/files" is held, ".Trashes"
  // is not. A trailing slash just yields one last empty part, which matches nothing.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == ".Trash" || part.starts_with(".Trash-")) return true;
    start = end + 1;
  }
  return false;
}

// Compared exactly, case included, which is why "Proc" and "proc" both appear; "Build" is not
// skipped.
const std::vector<std::string_view> SKIPPED_DIR_NAMES = {
    "Library",    "node_modules",  "target",        "build",
    "dist",       "DerivedData",   "__pycache__",   "venv",
    "Application Support", "Caches", "$RECYCLE.BIN", "System Volume Information",
    "Windows",    "Program Files", "Program Files (x86)", "ProgramData",
    "PerfLogs",   "Win32",         "Win64",         "Drivers",
    "DriverStore", "Applications", "System",        "private",
    "opt",        "cores",         "Volumes",       "Proc",
    "proc",
};

namespace {

constexpr std::array<std::string_view, 10> kBundleSuffixes = {
    ".app", ".bundle", ".kext", ".xpc", ".appex", ".plugin", ".qlgenerator", ".docset", ".framework", ".wdgt",
};

// "." and ".." are navigation, not hidden names, so scan_entry_filter does not refuse an entry
// called that.
bool dot_named(std::string_view name) { return !name.empty() && name.front() == '.' && name != "." && name != ".."; }

}  // namespace

// The cheap tests come first, and lower-casing is paid for only when they fail. Suffixes ignore
// case, unlike the table: "Foo.APP" is skipped.
bool is_skipped_dir_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  if (std::find(SKIPPED_DIR_NAMES.begin(), SKIPPED_DIR_NAMES.end(), name) != SKIPPED_DIR_NAMES.end()) return true;
  std::string lower = core::lower_utf8(name);
  for (auto suffix : kBundleSuffixes)
    if (lower.ends_with(suffix)) return true;
  return false;
}

// True keeps the entry. Dot names are refused for files and folders alike, even at the root, while
// the table applies only to folders below it: a scan started at "build" runs, and a file named
// "build" is kept.
bool scan_entry_filter(const WalkEntry& entry) {
  std::string_view name = entry.name();
  if (dot_named(name)) return false;
  if (entry.depth() > 0 && entry.is_dir()) {
    // Names are compared as text; bytes that are not UTF-8 cannot equal a table entry anyway.
    if (is_skipped_dir_name(path_text(name))) return false;
  }
  return true;
}

bool is_hidden_path(std::string_view path) {
  // Components as the path parser yields them: the root, a leading ".", "..", and names; empty
  // and later "." components are dropped by the parser and never count.
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    while (i < path.size() && path[i] == '/') ++i;
  } else if (path == "." || path.starts_with("./")) {
    return true;  // a leading "." is kept as a component of its own
  }
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    // ".." counts as hidden here because it starts with a dot: "../a" and "/home/u/.cache/x" are
    // hidden, "a/./b" is not.
    if (!comp.empty() && comp != "." && comp.front() == '.') return true;
    i = j + 1;
  }
  return false;
}

// Where bytes had to be changed, the result no longer spells the name on disk, so use it for
// showing and comparing, not for opening files.
std::string path_text(std::string_view bytes) {
  return core::is_valid_utf8(bytes) ? std::string(bytes) : core::to_valid_utf8(bytes);
}

namespace {
std::mutex g_lister_mu;
VolumeLister g_lister;
}  // namespace

namespace {
std::optional<std::vector<std::string>> machine_mount_points() {
  std::vector<std::string> out;
  for (auto& v : files::list_volumes()) out.push_back(std::move(v.mount_point));
  return out;
}
}  // namespace

void set_volume_lister(VolumeLister lister) {
  std::lock_guard lock(g_lister_mu);
  g_lister = std::move(lister);
}

SearchRoots resolve_search_roots(std::string_view root, const std::optional<std::string>& scope) {
  if (scope && *scope == "machine") {
    VolumeLister lister;
    {
      std::lock_guard lock(g_lister_mu);
      // Copied under the lock and called after it is released, so a slow lister does not block
      // set_volume_lister, and one that calls it does not deadlock.
      lister = g_lister;
    }
    auto mounts = lister ? lister() : machine_mount_points();
    // A missing or empty volume list falls through to the given root, with whole_machine false, so
    // the walk is not held to one mount.
    if (mounts && !mounts->empty()) return {std::move(*mounts), true};
  }
  return {{std::string(root)}, false};
}

}  // namespace qv::scan
