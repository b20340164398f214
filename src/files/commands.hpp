#pragma once
// The file commands whose bodies are more than one call of this module: each takes the
// command's arguments already read and checked, and gives its result or its error.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/changes.hpp"
#include "files/trash.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::files {

// Moves every path into `dest_dir`; the new paths in the order given.
core::Result<std::vector<std::string>> move_entries(const std::vector<std::string>& paths, const std::string& dest_dir);

core::Result<MoveSummary> move_to_trash_batch(const std::vector<std::string>& paths);
core::Result<RestoreSummary> restore_from_trash_batch(const std::vector<TrashRestoreItem>& items);

// The clipboard's file list as it stands; none when it holds no file list. Touches no path, so
// it may run on the thread the desktop's clipboard needs.
core::Result<std::optional<std::vector<std::string>>> read_clipboard_list();
// Of a clipboard's file list, the paths that still exist; none when none does. Asks the file
// system about every path, so it runs where a path that never answers holds nothing else up.
std::optional<std::vector<std::string>> existing_clipboard_files(std::vector<std::string> list);
core::Result<void> write_clipboard_files(const std::vector<std::string>& paths);
core::Result<void> open_in_system(const std::string& path);

// Archives can be large: their work runs on the blocking pool so that a long one never holds a
// worker that folder listings need. A job that ends abnormally gives the run time's description.
core::Result<std::string> compress(std::vector<std::string> paths, const std::string& dest);
core::Result<std::string> decompress(const std::string& path, const std::string& dest_dir);
core::Result<std::string> decrypt_zip(const std::string& archive, const std::string& key);

// Reserves the archive's name and starts the export, which outlives the call and ends with a
// final "enc-zip-progress" event; returns the reserved path.
core::Result<std::string> export_encrypted_zip(std::vector<std::string> paths, std::string key,
                                               core::EventSink& events);

}  // namespace qv::files
