#pragma once
// Cutting a file's text into the chunks that are embedded and stored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::index {

inline constexpr std::size_t CHUNK_INPUT_CHARS = 8000;
inline constexpr std::size_t CHUNK_TARGET = 500;
inline constexpr std::size_t CHUNK_MIN_CLOSE = 300;
inline constexpr std::size_t MAX_CHUNKS = 32;
inline constexpr std::size_t PREVIEW_CHARS = 200;

struct PreparedFile {
  std::string path;
  std::string content_hash;
  std::string file_type;
  std::string content_preview;
  std::vector<std::string> chunks;
  std::string text_source;
  std::uint64_t modified_at = 0;
  std::uint64_t file_size = 0;
};

std::vector<std::string> chunk_text(std::string_view text);

// Which of n chunks are kept: all up to 32, else the first 8, 16 spread over the middle, the last 8.
std::vector<std::size_t> kept_chunk_positions(std::size_t n);

// `path` is the stored path text; `fs_path` is asked for the file size.
std::optional<PreparedFile> prepare_file_chunks(const std::filesystem::path& fs_path, std::string path,
                                                std::string_view text, std::string text_source,
                                                std::uint64_t modified_at);

// The extension of the path's file name as written (not lower-cased); empty when it has none.
std::string extension_as_written(const std::filesystem::path& p);

}  // namespace qv::index
