#pragma once
// The text of documents that are ZIP packages of XML parts (Office Open XML, OFD, XPS).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "text/doc_kind.hpp"

namespace qv::text {

inline constexpr std::uint64_t PART_DATA_LIMIT = 16'777'216;  // decompressed bytes read per part
inline constexpr std::size_t JOINED_TEXT_LIMIT = 1'000'000;   // no part begun at or past this
// Bounds on the work one document may cause: parts that yield no text never advance the text
// limit, so a small crafted package could otherwise decompress gigabytes.
inline constexpr std::uint64_t DOCUMENT_DATA_LIMIT = 64ull * 1024 * 1024;
inline constexpr std::size_t DOCUMENT_PART_LIMIT = 1000;

// The joined text of the parts chosen for the kind, in natural order of their names, each part
// followed by a line feed; none when the file is no readable package, no part is chosen, a
// chosen part is damaged, or the text is blank. Never reports.
std::optional<std::string> extract_zip_xml_text(const std::filesystem::path& path, DocKind kind);

// The same over an open descriptor, which it takes over (for readers of memory and fuzzing).
std::optional<std::string> extract_zip_xml_text_fd(int fd, DocKind kind);

}  // namespace qv::text
