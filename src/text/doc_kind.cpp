/*
 * Sorts a path by its extension alone, without touching the disk. lowercase_extension reduces the
 * path to one key, which document_kind looks up first in its own table and then in
 * TEXT_EXTENSIONS; text_source turns the resulting kind into a reader. is_zip_document bypasses
 * the kinds and tests the extension itself. A path that matches nothing ends as Unsupported, and
 * so as TextSource::None.
 */
#include "text/doc_kind.hpp"

#include "core/text_case.hpp"
#include "core/file_entry.hpp"

namespace qv::text {

std::string lowercase_extension(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and "." steps do not name a file: the component before them does.
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    // Cutting a "/." can bare another slash, hence the loop: "/d/a.pdf/./" shrinks to "/d/a.pdf/."
    // and then to "/d/a.pdf".
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".bashrc" gives "".
  if (dot == std::string_view::npos || dot == 0) return {};
  // Names on Linux are bytes: invalid sequences become U+FFFD before the case mapping.
  return core::lower_utf8(name.substr(dot + 1));
}

DocKind document_kind(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  static constexpr std::pair<std::string_view, DocKind> named[] = {
      {"pdf", DocKind::Pdf},           {"ofd", DocKind::Ofd},           {"xps", DocKind::Xps},
      {"doc", DocKind::Word},          {"docx", DocKind::Word},         {"odt", DocKind::Word},
      {"wps", DocKind::Word},          {"xls", DocKind::Spreadsheet},   {"xlsx", DocKind::Spreadsheet},
      {"ods", DocKind::Spreadsheet},   {"csv", DocKind::Spreadsheet},   {"et", DocKind::Spreadsheet},
      {"ppt", DocKind::Presentation},  {"pptx", DocKind::Presentation}, {"odp", DocKind::Presentation},
      {"dps", DocKind::Presentation},
  };
  // Searched before TEXT_EXTENSIONS, which also lists csv; the other order would make csv
  // PlainText.
  for (const auto& [name, kind] : named) {
    if (ext == name) return kind;
  }
  if (ext.empty()) return DocKind::Unsupported;
  for (std::string_view t : TEXT_EXTENSIONS) {
    if (ext == t) return DocKind::PlainText;
  }
  return DocKind::Unsupported;
}

bool is_zip_document(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  // Narrower than the kinds: doc shares Word with docx but gives false here.
  for (std::string_view z : {"docx", "xlsx", "pptx", "odt", "ods", "odp", "ofd", "xps"}) {
    if (ext == z) return true;
  }
  return false;
}

TextSource text_source(const std::filesystem::path& path) {
  switch (document_kind(path)) {
    case DocKind::PlainText:
      return TextSource::Plain;
    case DocKind::Ofd:
    case DocKind::Xps:
    case DocKind::Word:
    case DocKind::Presentation:
      return TextSource::ZipXml;
    case DocKind::Spreadsheet:
      // The kind no longer tells csv from xlsx, so the extension is taken again.
      return lowercase_extension(path) == "csv" ? TextSource::Plain : TextSource::ZipXml;
    case DocKind::Pdf:
    case DocKind::Unsupported:
      break;
  }
  return TextSource::None;
}

std::string_view text_source_name(TextSource s) {
  switch (s) {
    case TextSource::Plain:
      return "plain";
    case TextSource::ZipXml:
      return "zip_xml";
    case TextSource::None:
      break;
  }
  return "none";
}

}  // namespace qv::text
