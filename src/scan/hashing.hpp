#pragma once
// Digests of whole files, read in blocks so that no file is held in memory.
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace qv::scan {

// BLAKE3 (32 bytes) of the file's content as 64 lower-case hex digits; "IO error: " failures.
core::Result<std::string> blake3_file_hex(const std::filesystem::path& path);
// SHA-256 of the file's content as 64 lower-case hex digits.
core::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace qv::scan
