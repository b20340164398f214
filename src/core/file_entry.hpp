#pragma once
// The one record that listings, searches and results hand to the front end.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qv::core {

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::string kind;

  bool operator==(const FileEntry&) const = default;
};

// The kind word of a path (folder, image, ..., other), from the directory flag and extension.
std::string file_kind(std::string_view path, bool is_dir);

ojson to_json(const FileEntry& e);
// Appends the compact JSON object of `e`; used for large replies without a DOM per entry.
void append_json(std::string& out, const FileEntry& e);
std::string entries_to_json(const std::vector<FileEntry>& entries);

std::expected<FileEntry, std::string> read_file_entry(const json& v);
std::expected<std::vector<FileEntry>, std::string> read_file_entries(const json& v);

// Seconds since 1970 of a modification time, 0 when it lies before 1970.
std::uint64_t unix_seconds_or_zero(std::int64_t tv_sec);

}  // namespace qv::core
