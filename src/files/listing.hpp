#pragma once
// Folder listing and file information.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"

namespace qv::files {

// The visible entries of a folder in listing order. "Not found: " + path as given when the
// folder cannot be looked up, "IO error: " when it cannot be read.
core::Result<std::vector<core::FileEntry>> list_directory(const std::string& path);
// list_directory written straight to JSON text.
core::Result<std::string> list_directory_json(const std::string& path);

// One entry for a path, links followed; "IO error: " when it cannot be looked up.
core::Result<core::FileEntry> get_file_info(const std::string& path);

}  // namespace qv::files
