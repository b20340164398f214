#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::text {

inline constexpr std::uint64_t PLAIN_TEXT_LIMIT = 8'388'608;

// The first 8 MiB of the file decoded leniently as UTF-8; none when the file cannot be opened
// or read, is not a regular file, or holds only White_Space. Never reports.
std::optional<std::string> read_plain_text(const std::filesystem::path& path);

}  // namespace qv::text
