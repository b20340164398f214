#pragma once
// Plain and password-protected ZIP archives: writing a selection, extracting an archive.
// Nothing here replaces an existing item: archives are written under a temporary or reserved
// name and placed with RENAME_NOREPLACE; extraction always makes a new folder and creates
// every file in it with O_EXCL under parent folders opened without following links.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::files {

// None when the password is acceptable, else "pass_too_short" or "pass_too_weak".
std::optional<std::string> check_archive_password(std::string_view key);

// Writes a plain archive of `paths` at `dest`, or at the first free name with the counter
// before the extension ("Project X (1).zip"); returns the path used.
core::Result<std::string> compress_paths(const std::vector<std::string>& paths, const std::string& dest);

// Extracts `path` into a new folder `dest_dir` (or the first free "dest_dir (n)"); returns the
// folder used.
core::Result<std::string> decompress_archive(const std::string& path, const std::string& dest_dir);

// Extracts a password-protected archive into a new folder beside it named after it.
core::Result<std::string> extract_encrypted_zip(const std::string& archive, const std::string& key);

// The checks of an encrypted export before its job starts: the password, a selected path that
// exists, and the archive's name, which is reserved here (an empty file created with O_EXCL)
// so that two exports never share it. When the first existing path has no last component the
// export can only fail, and nothing is reserved.
struct ExportTarget {
  std::string path;
  bool reserved = false;
};
core::Result<ExportTarget> reserve_encrypted_export(const std::vector<std::string>& paths, std::string_view key);

// Writes the encrypted archive over its own reservation at `dest`, emitting "enc-zip-progress".
// On failure it removes what it wrote and the reservation.
core::Result<std::string> write_encrypted_zip(const std::vector<std::string>& paths, const std::string& key,
                                              const std::string& dest, core::EventSink& events);

}  // namespace qv::files
