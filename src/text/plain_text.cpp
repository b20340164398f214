#include "text/plain_text.hpp"

#include "text/file_reader.hpp"
#include "text/unicode.hpp"

namespace qv::text {

std::optional<std::string> read_plain_text(const std::filesystem::path& path) {
  auto f = open_regular_file(path);
  if (!f) return std::nullopt;
  auto bytes = read_up_to(f->fd.get(), PLAIN_TEXT_LIMIT);
  f->fd = UniqueFd();
  if (!bytes) return std::nullopt;
  std::string text = decode_utf8_lossy(*bytes);
  if (is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace qv::text
