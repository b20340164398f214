#pragma once
// The home folder and the program's data folder.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::core {

// HOME, else USERPROFILE, else the user database entry of the real uid. Empty or relative
// values count as unset, so the data folder is never relative.
std::optional<std::string> resolve_home_dir();

// <home>/.quorrelin, or none without a usable home.
std::optional<std::filesystem::path> data_dir();

// A private per-user folder for state when there is no home: $XDG_RUNTIME_DIR when it is an
// absolute folder owned by the user with mode 0700.
std::optional<std::filesystem::path> private_runtime_dir();

inline constexpr const char* kDataDirName = ".quorrelin";
inline constexpr const char* kLegacyDataDirName = ".corvant";

}  // namespace qv::core
