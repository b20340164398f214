/*
 * Opens a document as a ZIP archive, picks and sorts its text parts, reads them one by one under
 * shared limits, and joins what the XML scanners find in them. Entry data comes from libzip,
 * decoded by it or, for two compression methods, by the shared decoder. An entry that fails is
 * skipped or ends the whole extraction, depending on how it failed. An open entry is closed before
 * its archive is discarded.
 */
#include "text/zip_text.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <vector>

#include "core/zip_decode.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "text/xml_text.hpp"

namespace qv::text {

namespace {

constexpr std::size_t RAW_CHUNK = 64 * 1024;

// CannotOpen skips the part; ReadError gives up the whole document.
enum class EntryFail { CannotOpen, ReadError };

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Discarding, unlike zip_close, does not try to write the archive back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Methods the packaged libzip cannot decode (zstd, xz): the stored bytes go through the shared
// decoder, which checks them against the declared size and CRC; at `limit` bytes the text so
// far is kept.
std::expected<std::string, EntryFail> read_own_method(zip_file_t* raw, const zip_stat_t& st, std::uint64_t limit) {
  core::ZipExpect expect;
  if (st.valid & ZIP_STAT_SIZE) expect.size = st.size;
  if (st.valid & ZIP_STAT_CRC) expect.crc = st.crc;
  std::string out;
  auto read = [&](char* buf, std::size_t n) -> std::int64_t { return zip_fread(raw, buf, n); };
  auto sink = [&](const char* p, std::size_t n) {
    out.append(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - out.size())));
    return out.size() < limit;
  };
  switch (core::decode_zip_entry(st.comp_method, read, expect, sink)) {
    case core::ZipDecode::Done:
    case core::ZipDecode::Stopped: return out;
    default: return std::unexpected(EntryFail::ReadError);
  }
}

std::expected<std::string, EntryFail> read_entry(zip_t* za, zip_uint64_t index, std::uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(EntryFail::CannotOpen);
  // No password is ever given, so an encrypted entry cannot be opened.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(EntryFail::CannotOpen);
  }
  const bool own_decoder = (st.valid & ZIP_STAT_COMP_METHOD) &&
                           (st.comp_method == core::ZIP_METHOD_ZSTD || st.comp_method == core::ZIP_METHOD_XZ);
  // ZIP_FL_COMPRESSED makes zip_fread return the stored bytes, which the shared decoder needs as
  // its input.
  ZipFile f(zip_fopen_index(za, index, own_decoder ? ZIP_FL_COMPRESSED : 0));
  if (!f) return std::unexpected(EntryFail::CannotOpen);
  if (own_decoder) return read_own_method(f.get(), st, limit);
  std::string out;
  // The declared size comes from the file itself, so the limit bounds how much memory it can claim
  // here.
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limit)));
  std::vector<char> buf(RAW_CHUNK);
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), buf.size()));
    zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) return std::unexpected(EntryFail::ReadError);
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

struct Part {
  std::string name;
  zip_uint64_t index;
};

}  // namespace

std::optional<std::string> extract_zip_xml_text_fd(int fd, DocKind kind) {
  int err = 0;
  zip_t* raw_za = zip_fdopen(fd, ZIP_RDONLY, &err);
  // libzip owns the descriptor only after a success; after a failure it has to be closed here.
  if (!raw_za) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, ZipCloser> za(raw_za);

  std::vector<Part> parts;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (name && is_text_part(kind, name)) parts.push_back({name, static_cast<zip_uint64_t>(i)});
  }
  if (parts.empty()) return std::nullopt;
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return natural_cmp(a.name, b.name) < 0; });

  std::string joined;
  std::uint64_t data_read = 0;
  std::size_t parts_begun = 0;
  for (const Part& part : parts) {
    // Tested before a part begins, so the last part may take the text past the limit.
    if (joined.size() >= JOINED_TEXT_LIMIT) break;
    if (parts_begun >= DOCUMENT_PART_LIMIT || data_read >= DOCUMENT_DATA_LIMIT) break;
    // Counted before the part is opened, so parts that cannot be opened use up the limit too.
    ++parts_begun;
    if (part.name.ends_with('/') || part.name.ends_with('\\')) continue;
    // With 60 MiB already read, the smaller of 16 MiB and 4 MiB leaves 4 MiB. The check above
    // keeps the difference above zero.
    auto bytes = read_entry(za.get(), part.index, std::min(PART_DATA_LIMIT, DOCUMENT_DATA_LIMIT - data_read));
    if (!bytes) {
      if (bytes.error() == EntryFail::ReadError) return std::nullopt;
      continue;
    }
    data_read += bytes->size();
    // A part cut at its limit may end inside a character, and the scanners need valid UTF-8.
    std::string text = core::to_valid_utf8(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    joined += kind == DocKind::Xps ? xps_attribute_scan(text) : xml_text_walk(text);
    joined.push_back('\n');
  }
  // Each part that was read adds a line feed, so a document without text is blank rather than
  // empty.
  if (core::is_blank(joined)) return std::nullopt;
  return joined;
}

std::optional<std::string> extract_zip_xml_text(const std::filesystem::path& path, DocKind kind) {
  if (kind == DocKind::Pdf || kind == DocKind::PlainText || kind == DocKind::Unsupported) return std::nullopt;
  auto f = core::open_regular_file(path);
  if (!f) return std::nullopt;
  // The callee takes care of closing the descriptor, even when it fails, so ownership is given up
  // here.
  return extract_zip_xml_text_fd(f->fd.release(), kind);
}

}  // namespace qv::text
