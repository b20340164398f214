#pragma once
// Creating, renaming, copying, moving and deleting items on the user's behalf.
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qv::files {

core::Result<std::string> rename_item(const std::string& old_path, const std::string& new_name);
core::Result<std::string> copy_item(const std::string& src, const std::string& dest_dir);
core::Result<std::string> move_item(const std::string& src, const std::string& dest_dir);
// The blocking work of move_entries: the argument checks of the command come first.
core::Result<std::vector<std::string>> move_entries_job(const std::vector<std::string>& paths,
                                                        const std::string& dest_dir);
core::Result<void> delete_item(const std::string& path);
core::Result<void> create_dir(const std::string& path);

}  // namespace qv::files
