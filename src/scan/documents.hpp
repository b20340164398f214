#pragma once
// How content search reads a file: line by line as text, as an Office-style document through
// text extraction, or not at all.
#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

enum class ContentKind { None, PlainText, ZipDocument };

ContentKind content_kind(std::string_view path);

// The text of a zip-based document, or none.
std::optional<std::string> document_text(const std::string& path);

}  // namespace qv::scan
