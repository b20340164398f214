#pragma once
// Renames that never replace what is at the target.
#include <string>

#include "core/error.hpp"

namespace qv::core {

// Renames `from` to `to` unless `to` exists (an `Io` error with os_error EEXIST then). Where the
// file system refuses RENAME_NOREPLACE with EINVAL: link + unlink for files (a reserved O_EXCL
// name + rename where hard links are refused), mkdir of the target as a reservation + rename
// for folders.
Result<void> rename_noreplace(const std::string& from, const std::string& to);
// The same relative to open folders (AT_FDCWD for none), so that a folder reached through
// descriptors needs no path of its own.
Result<void> rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace qv::core
