/*
 * Cuts a query into keywords and tests a path's extension against a fixed list. The two functions
 * share no state and work from their argument alone. Keywords are cut on decoded code points
 * rather than bytes, so the separators can include full-width and CJK punctuation.
 */
#include "index/text_bridge.hpp"

#include <algorithm>
#include <array>

#include "index/chunking.hpp"
#include "index/unicode_text.hpp"

// Interim forms until the text-extraction module lands; they then forward to it.
namespace qv::index {

namespace {
bool is_separator(char32_t c) {
  if (is_white_space(c)) return true;
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  // Single separators outside ASCII; the run 0x300A to 0x3011 is tested as a range instead.
  static constexpr char32_t more[] = {0xB7,   0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001,
                                      0x3002, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F,
                                      0xFF3B, 0xFF3D, 0xFF5C, 0xFF5E};
  if (c >= 0x300A && c <= 0x3011) return true;
  return std::find(std::begin(more), std::end(more), c) != std::end(more);
}
}  // namespace

std::vector<std::string> query_keywords(std::string_view text, std::size_t min_len) {
  std::vector<std::string> out;
  auto u = utf8_to_u32(text);
  std::size_t i = 0;
  // Stops at eight distinct keywords; repeats and short tokens use up none of the eight.
  while (i < u.size() && out.size() < 8) {
    while (i < u.size() && is_separator(u[i])) ++i;
    std::size_t j = i;
    while (j < u.size() && !is_separator(u[j])) ++j;
    // The length counts code points, so a two-character CJK word has length 2, not its 6 UTF-8
    // bytes.
    if (j > i && j - i >= min_len) {
      auto tok = u32_to_utf8(std::u32string_view(u).substr(i, j - i));
      // The comparison is exact, so "Foo" and "foo" are both kept.
      if (std::find(out.begin(), out.end(), tok) == out.end()) out.push_back(tok);
    }
    i = j;
  }
  return out;
}

bool is_unsupported_document(const std::filesystem::path& p) {
  static constexpr std::array<std::string_view, 56> known = {
      "pdf", "ofd", "xps", "doc", "docx", "odt", "wps", "xls", "xlsx", "ods", "csv", "et", "ppt", "pptx",
      "odp", "dps", "txt", "md", "log", "rtf", "json", "xml", "yaml", "yml", "toml", "ini", "conf", "env",
      "gitignore", "rs", "ts", "tsx", "js", "jsx", "py", "go", "java", "c", "cpp", "h", "hpp", "sh", "bat",
      "ps1", "html", "htm", "css", "scss", "sql", "swift", "kt", "rb", "php", "", "", ""};
  auto ext = to_lower_full(extension_as_written(p));
  // A path without an extension is unsupported, whatever the list holds.
  if (ext.empty()) return true;
  return std::find(known.begin(), known.end(), ext) == known.end();
}

}  // namespace qv::index
