#pragma once
// What the index uses of text extraction: query keywords and the document test of a path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::index {

// The distinct keywords of a query (at most 8, first occurrence order, case kept).
std::vector<std::string> query_keywords(std::string_view text, std::size_t min_len);

// True when no text reader handles the path's kind (the purge of non-documents removes it).
bool is_unsupported_document(const std::filesystem::path& p);

}  // namespace qv::index
