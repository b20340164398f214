/*
 * Renames the data folder from its old name to its current one inside the home directory. Nothing
 * happens without a home directory, without an old folder, or when the new name is already taken.
 */
#include "shell/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "core/paths.hpp"
#include "core/rename.hpp"

namespace qv::shell {

void migrate_legacy_data_dir() {
  auto home = core::resolve_home_dir();
  if (!home) return;
  const std::filesystem::path base(*home);
  const std::string legacy = (base / core::kLegacyDataDirName).string();
  const std::string current = (base / core::kDataDirName).string();
  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0) return;
  // stat follows links, so a dangling link at the new name passes here and is left for the rename
  // to refuse.
  if (::stat(current.c_str(), &st) == 0) return;
  // NOREPLACE: a folder created between the check and the move must not be replaced.
  if (auto moved = core::rename_noreplace(legacy, current); !moved) {
    std::cerr << "Could not move the legacy data folder " << legacy << " to " << current << ": "
              << std::strerror(moved.error().os_error) << std::endl;
  }
}

}  // namespace qv::shell
