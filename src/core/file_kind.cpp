/*
 * Maps a path to its kind word by its last extension, without touching the file system. The path
 * is narrowed step by step to its last component, then to the text after the last dot, which is
 * lower-cased and looked up in a fixed table. A folder is decided by the flag alone, and whatever
 * finds no row is "other".
 */
#include <array>
#include <string>
#include <string_view>

#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "core/text_case.hpp"

namespace qv::core {

namespace {

struct KindRow {
  std::string_view ext;
  std::string_view kind;
};

// Rows are lower-case, because the lookup compares them with a lower-cased extension. The array
// size has to follow the number of rows: one row too many does not compile, and one too few leaves
// an empty row, which the lookup never matches because empty extensions are turned away first.
constexpr std::array<KindRow, 107> kTable{{
    {"jpg", "image"}, {"jpeg", "image"}, {"png", "image"}, {"gif", "image"}, {"bmp", "image"}, {"webp", "image"},
    {"svg", "image"}, {"ico", "image"}, {"tiff", "image"}, {"heic", "image"}, {"heif", "image"}, {"avif", "image"},
    {"mp4", "video"}, {"mkv", "video"}, {"avi", "video"}, {"mov", "video"}, {"wmv", "video"}, {"flv", "video"},
    {"webm", "video"}, {"m4v", "video"}, {"3gp", "video"},
    {"mp3", "audio"}, {"wav", "audio"}, {"flac", "audio"}, {"aac", "audio"}, {"ogg", "audio"}, {"wma", "audio"},
    {"m4a", "audio"}, {"opus", "audio"}, {"aiff", "audio"},
    {"pdf", "pdf"}, {"ofd", "ofd"}, {"xps", "xps"},
    {"doc", "word"}, {"docx", "word"}, {"odt", "word"}, {"rtf", "word"}, {"wps", "word"},
    {"xls", "spreadsheet"}, {"xlsx", "spreadsheet"}, {"ods", "spreadsheet"}, {"csv", "spreadsheet"}, {"et", "spreadsheet"},
    {"ppt", "presentation"}, {"pptx", "presentation"}, {"odp", "presentation"}, {"dps", "presentation"},
    {"txt", "text"}, {"md", "text"}, {"json", "text"}, {"xml", "text"}, {"yaml", "text"}, {"yml", "text"},
    {"toml", "text"}, {"ini", "text"}, {"conf", "text"}, {"env", "text"}, {"c", "text"}, {"h", "text"},
    {"cpp", "text"}, {"rs", "text"}, {"go", "text"}, {"py", "text"}, {"js", "text"}, {"ts", "text"},
    {"jsx", "text"}, {"tsx", "text"}, {"java", "text"}, {"kt", "text"}, {"swift", "text"}, {"rb", "text"},
    {"php", "text"}, {"sh", "text"}, {"bat", "text"}, {"ps1", "text"}, {"sql", "text"}, {"html", "text"},
    {"css", "text"}, {"scss", "text"},
    {"zip", "archive"}, {"rar", "archive"}, {"7z", "archive"}, {"tar", "archive"}, {"gz", "archive"},
    {"bz2", "archive"}, {"xz", "archive"}, {"zst", "archive"}, {"tgz", "archive"}, {"dmg", "archive"},
    {"iso", "archive"},
    {"exe", "app"}, {"msi", "app"}, {"app", "app"}, {"apk", "app"}, {"ipa", "app"}, {"deb", "app"},
    {"rpm", "app"}, {"dll", "app"}, {"so", "app"}, {"dylib", "app"},
    {"log", "log"},
    {"db", "database"}, {"sqlite", "database"}, {"sqlite3", "database"}, {"mdb", "database"},
    {"accdb", "database"}, {"dbf", "database"},
}};

}  // namespace

std::string file_kind(std::string_view path, bool is_dir) {
  if (is_dir) return "folder";
  // A trailing separator is ignored so the last named component counts.
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count on every platform: "C:\docs\a.PDF" gives the name "a.PDF" and in the end
  // the kind "pdf".
  auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name.empty() || name == "." || name == "..") return "other";
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".env" is "other" although "a.env" is
  // "text". Only the last dot counts, so "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return "other";
  std::string_view ext = name.substr(dot + 1);
  // Non-ASCII extensions can lower-case to a different length, so the length test comes after.
  std::string lower = lower_utf8(ext);
  // The longest extension in the table, "sqlite3", has 7 bytes; a longer row needs a higher limit
  // here. A name that ends in a dot has an empty extension and stops here too.
  if (lower.empty() || lower.size() > 7) return "other";
  for (const auto& row : kTable) {
    if (row.ext.size() == lower.size() && row.ext == lower) return std::string(row.kind);
  }
  return "other";
}

}  // namespace qv::core
