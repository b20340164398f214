/*
 * Turns a URL or file path into the bytes and content type to send. A caller finds the table entry
 * with find_embedded, expands it with decompress and labels it with content_type_for, which looks
 * at the path alone. No state is kept here: each decompress call decodes the whole stream again,
 * and the pointer from find_embedded points into the caller's table.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

namespace qv::shell {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  // The match is exact and case-sensitive, so "/" finds the entry page only if the caller has
  // substituted its path.
  for (const auto& f : files)
    if (path == f.path) return &f;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.raw_size, '\0');
  size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(f.size, f.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // out_size went in as the buffer's capacity and came back as the bytes written, so a stream
  // shorter than raw_size is rejected too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != f.raw_size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kTypes{{
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jfif", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"}, {"avif", "image/avif"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
      {"heic", "image/heic"}, {"heif", "image/heif"},
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"ogv", "video/ogg"}, {"3gp", "video/3gpp"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
      {"opus", "audio/ogg"}, {"flac", "audio/flac"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"},
      {"weba", "audio/webm"}, {"pdf", "application/pdf"}, {"mpeg", "video/mpeg"},
  }};
  // Dropping the directories first keeps their dots out: "/a.b/file" has no extension, while
  // "/a/CLIP.MP4" yields "mp4" after lower-casing.
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

}  // namespace qv::shell
