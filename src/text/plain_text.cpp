/*
 * Turns a file into valid UTF-8 text; a longer file is cut at the limit, not refused, and its
 * descriptor is closed before decoding.
 */
#include "text/plain_text.hpp"

#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace qv::text {

std::optional<std::string> read_plain_text(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f) return std::nullopt;
  auto bytes = core::read_up_to(f->fd.get(), PLAIN_TEXT_LIMIT);
  f->fd = core::UniqueFd();
  if (!bytes) return std::nullopt;
  std::string text = core::to_valid_utf8(*bytes);
  if (core::is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace qv::text
