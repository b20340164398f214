#include "scan/documents.hpp"

#include <algorithm>
#include <array>

#include "scan/text_case.hpp"
#include "scan/walk_rules.hpp"

namespace qv::scan {

namespace {

constexpr std::array<std::string_view, 38> kTextExtensions = {
    "txt", "md",  "csv", "log",  "rtf",  "json", "xml",  "yaml", "yml", "toml", "ini", "conf", "env",
    "gitignore", "rs", "ts", "tsx", "js", "jsx", "py", "go", "java", "c", "cpp", "h", "hpp", "sh",
    "bat", "ps1", "html", "htm", "css", "scss", "sql", "swift", "kt", "rb", "php",
};
// Office kinds are looked up before the text extensions; of them only the zip containers are read.
constexpr std::array<std::string_view, 15> kOfficeExtensions = {
    "pdf", "ofd", "xps", "doc", "docx", "odt", "wps", "xls", "xlsx", "ods", "et", "ppt", "pptx", "odp", "dps",
};
constexpr std::array<std::string_view, 8> kZipDocuments = {"docx", "xlsx", "pptx", "odt", "ods", "odp", "ofd", "xps"};

template <class A>
bool among(const A& list, std::string_view ext) {
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

ContentKind content_kind(std::string_view path) {
  auto name = last_component(path);
  if (!name) return ContentKind::None;
  auto dot = name->rfind('.');
  // A leading dot starts the name, not an extension (".gitignore" has none).
  if (dot == std::string_view::npos || dot == 0) return ContentKind::None;
  std::string ext = lower_utf8(name->substr(dot + 1));
  // csv is a spreadsheet by kind but plain text by content.
  if (ext == "csv") return ContentKind::PlainText;
  if (among(kOfficeExtensions, ext)) return among(kZipDocuments, ext) ? ContentKind::ZipDocument : ContentKind::None;
  if (among(kTextExtensions, ext)) return ContentKind::PlainText;
  return ContentKind::None;
}

std::optional<std::string> document_text(const std::string&) {
  return std::nullopt;
}

}  // namespace qv::scan
