#pragma once
// The front-end files carried inside the program, brotli-compressed, and the look-ups both
// hosts use to serve them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

struct EmbeddedFile {
  const char* path;  // URL path, "/index.html", "/assets/index-<hash>.js"
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t raw_size;
};

// The table generated from the built front end; defined only in the program.
std::span<const EmbeddedFile> embedded_files();

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// The file's content; none when the stream is damaged (a broken build).
std::optional<std::string> decompress(const EmbeddedFile& f);

// Content type by file-name extension, for embedded pages and for local media files alike.
std::string_view content_type_for(std::string_view path);

}  // namespace qv::shell
