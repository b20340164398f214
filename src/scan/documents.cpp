#include "scan/documents.hpp"

#include <filesystem>

#include "text/doc_kind.hpp"
#include "text/zip_text.hpp"

namespace qv::scan {

ContentKind content_kind(std::string_view path) {
  const std::filesystem::path p(path);
  switch (text::text_source(p)) {
    case text::TextSource::Plain: return ContentKind::PlainText;
    // Older Office formats (doc, xls, ...) share the kinds but are no ZIP packages.
    case text::TextSource::ZipXml: return text::is_zip_document(p) ? ContentKind::ZipDocument : ContentKind::None;
    case text::TextSource::None: break;
  }
  return ContentKind::None;
}

std::optional<std::string> document_text(const std::string& path) {
  const std::filesystem::path p(path);
  return text::extract_zip_xml_text(p, text::document_kind(p));
}

}  // namespace qv::scan
