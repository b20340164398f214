/*
 * Cuts a file's text into chunks and gathers them with its hash, preview and metadata for the
 * index. chunk_text packs whole lines up to a target size, repeats the last line of a closed chunk
 * at the start of the next, and thins long results through kept_chunk_positions.
 * prepare_file_chunks calls it and yields nothing for text without content.
 */
#include "index/chunking.hpp"

#include <sys/stat.h>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace qv::index {

namespace {

void push_trimmed(std::vector<std::u32string>& out, std::u32string_view s) {
  auto t = core::trim_white_space(s);
  if (!t.empty()) out.emplace_back(t);
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text) {
  // Decoded first, so the limits count code points and no cut splits a character. The views below
  // point into `all`, which must not change after the resize.
  std::u32string all = core::utf8_to_u32(text);
  if (all.size() > CHUNK_INPUT_CHARS) all.resize(CHUNK_INPUT_CHARS);
  std::u32string_view prefix(all);

  std::vector<std::u32string> chunks;
  if (prefix.size() <= CHUNK_TARGET) {
    push_trimmed(chunks, prefix);
  } else {
    std::u32string current;
    std::vector<std::u32string_view> pending;
    std::size_t start = 0;
    while (start < prefix.size()) {
      std::size_t nl = prefix.find(U'\n', start);
      std::size_t end = nl == std::u32string_view::npos ? prefix.size() : nl;
      std::u32string_view line = core::trim_white_space_end(prefix.substr(start, end - start));
      start = nl == std::u32string_view::npos ? prefix.size() : nl + 1;

      const std::size_t n = line.size();
      // An overlong line is cut into pieces of its own, without overlap; clearing both buffers
      // stops earlier text from being repeated after it.
      if (n >= CHUNK_TARGET) {
        if (!pending.empty()) {
          push_trimmed(chunks, current);
          current.clear();
          pending.clear();
        }
        for (std::size_t p = 0; p < n; p += CHUNK_TARGET) {
          auto piece = line.substr(p, CHUNK_TARGET);
          if (!core::trim_white_space(piece).empty()) chunks.emplace_back(piece);
        }
        continue;
      }
      // Below CHUNK_MIN_CLOSE the chunk stays open even if this line takes it past CHUNK_TARGET,
      // so the target is not a hard maximum.
      if (!pending.empty() && current.size() >= CHUNK_MIN_CLOSE && current.size() + n >= CHUNK_TARGET) {
        push_trimmed(chunks, current);
        auto last = pending.back();
        pending.assign(1, last);
        current.assign(last);
      }
      if (!current.empty()) current.push_back(U'\n');
      current.append(line);
      pending.push_back(line);
    }
    push_trimmed(chunks, current);
  }

  std::vector<std::string> out;
  for (std::size_t i : kept_chunk_positions(chunks.size())) out.push_back(core::u32_to_utf8(chunks[i]));
  return out;
}

// Keeps the first 8, the last 8 and 16 evenly spread between. If n = 100 exceeds MAX_CHUNKS, the
// middle ones are 8, 13, 18 and so on up to 86, then 92 to 99 follow. Positions stay distinct only
// while n is at least 32.
std::vector<std::size_t> kept_chunk_positions(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= MAX_CHUNKS) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < 8; ++i) out.push_back(i);
  for (std::size_t k = 0; k < 16; ++k) out.push_back(8 + k * (n - 16) / 16);
  for (std::size_t i = n - 8; i < n; ++i) out.push_back(i);
  return out;
}

std::string extension_as_written(const std::filesystem::path& p) {
  std::filesystem::path name = p;
  // A trailing slash leaves no filename, so "a/b.txt/" is read as "a/b.txt".
  if (!name.has_filename() && name.has_parent_path() && name != name.root_path()) name = name.parent_path();
  auto fn = name.filename();
  if (fn.empty() || fn == "." || fn == "..") return "";
  auto ext = fn.extension().native();
  if (ext.empty()) return "";
  return core::to_valid_utf8(std::string_view(ext).substr(1));
}

std::optional<PreparedFile> prepare_file_chunks(const std::filesystem::path& fs_path, std::string path,
                                                std::string_view text, std::string text_source,
                                                std::uint64_t modified_at) {
  PreparedFile f;
  // Hashes the full text, so an edit beyond CHUNK_INPUT_CHARS still changes the hash.
  f.content_hash = core::sha256_hex(text);
  f.chunks = chunk_text(text);
  if (f.chunks.empty()) return std::nullopt;
  f.file_type = extension_as_written(fs_path);
  f.content_preview = std::string(core::first_chars(core::to_valid_utf8(text), PREVIEW_CHARS));
  struct stat st;
  // The size on disk, which can differ from the length of `text`; 0 when stat fails.
  f.file_size = ::stat(fs_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  f.path = std::move(path);
  f.text_source = std::move(text_source);
  f.modified_at = modified_at;
  return f;
}

}  // namespace qv::index
