#pragma once
// The document kind of a path, decided by its extension alone, so that every reader of file
// text (index build, content search, classification, the probe) treats a file the same way.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::text {

enum class DocKind : std::uint8_t {
  Pdf = 0,
  Ofd = 1,
  Xps = 2,
  Word = 3,
  Spreadsheet = 4,
  Presentation = 5,
  PlainText = 6,
  Unsupported = 7,
};

// The extensions of plain-text files; the index scan uses the same table as its text filter.
inline constexpr std::array<std::string_view, 38> TEXT_EXTENSIONS = {
    "txt", "md",   "csv", "log", "rtf", "json", "xml",  "yaml", "yml", "toml", "ini", "conf", "env",
    "gitignore", "rs", "ts", "tsx", "js", "jsx", "py", "go", "java", "c", "cpp", "h", "hpp", "sh",
    "bat", "ps1", "html", "htm", "css", "scss", "sql", "swift", "kt", "rb", "php"};

// The lower-cased (full Unicode mapping) extension of the last component, or "".
std::string lowercase_extension(const std::filesystem::path& path);
DocKind document_kind(const std::filesystem::path& path);
bool is_zip_document(const std::filesystem::path& path);

// Which reader gives the text of a file. csv keeps its kind (Spreadsheet) but is read as plain
// text: it is no ZIP package, so the document reader could never give its text.
enum class TextSource : std::uint8_t { None, Plain, ZipXml };
TextSource text_source(const std::filesystem::path& path);
// "none", "plain" or "zip_xml".
std::string_view text_source_name(TextSource s);

}  // namespace qv::text
