#pragma once
// Which entries the scans prune or hide, and which roots a search walks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::scan {

class WalkEntry;

// Folder names never walked by the whole-tree scans; compared byte for byte.
extern const std::vector<std::string_view> SKIPPED_DIR_NAMES;

bool is_skipped_dir_name(std::string_view name);
// The entry filter of the whole-tree scans: dot-named entries dropped at every depth, skipped
// folder names pruned below the root.
bool scan_entry_filter(const WalkEntry& entry);
// A path is hidden when any of its components (root and "." / ".." included) begins with ".".
bool is_hidden_path(std::string_view path);

// The program's own folders: its data folder (the model, the stores, the journals) and every
// trash folder (the home trash and each volume's ".Trash" / ".Trash-<uid>"). Indexing them puts
// the program's bookkeeping and deleted files into search results; deleting from them breaks
// the program or loses restore paths.
class OwnFolders {
 public:
  // The folders of the running user: <home>/.quorrelin, the legacy data folder and the home trash.
  static OwnFolders current();
  explicit OwnFolders(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  // True for a path at or below one of the folders, or below any folder named as a volume's trash.
  bool holds(std::string_view path) const;

 private:
  std::vector<std::string> roots_;
};

// Names and paths as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(std::string_view bytes);

struct SearchRoots {
  std::vector<std::string> roots;  // in walking order
  bool whole_machine = false;      // roots are mounts: each walk stays on its own mount
};
// "machine" (exactly) walks every volume; anything else, or no volume listed, walks `root`.
SearchRoots resolve_search_roots(std::string_view root, const std::optional<std::string>& scope);

}  // namespace qv::scan
