#include "text/zip_text.hpp"

#include <lzma.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <vector>

#include "text/file_reader.hpp"
#include "text/unicode.hpp"
#include "text/xml_text.hpp"

namespace qv::text {

namespace {

// ZIP method numbers that the packaged libzip cannot decode; read raw and decoded here.
constexpr zip_uint16_t METHOD_ZSTD = 93;
constexpr zip_uint16_t METHOD_XZ = 95;
constexpr std::size_t RAW_CHUNK = 64 * 1024;
constexpr std::uint64_t XZ_MEMORY_LIMIT = 256ull * 1024 * 1024;

enum class EntryFail { CannotOpen, ReadError };

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Collects decoded bytes up to `limit` and checks them against the central directory.
class CheckedSink {
 public:
  CheckedSink(const zip_stat_t& st, std::uint64_t limit) : st_(st), limit_(limit) {}
  // False when the data runs past the entry's declared size.
  bool add(const char* p, std::size_t n) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    total_ += n;
    if ((st_.valid & ZIP_STAT_SIZE) && total_ > st_.size) return false;
    if (out_.size() < limit_) out_.append(p, std::min<std::uint64_t>(n, limit_ - out_.size()));
    return true;
  }
  bool full() const { return total_ >= limit_; }
  // At the end of the stream: the size and CRC-32 must be the declared ones.
  bool matches() const {
    if ((st_.valid & ZIP_STAT_SIZE) && total_ != st_.size) return false;
    if ((st_.valid & ZIP_STAT_CRC) && crc_ != st_.crc) return false;
    return true;
  }
  std::string take() { return std::move(out_); }

 private:
  const zip_stat_t& st_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::string out_;
};

std::expected<std::string, EntryFail> read_zstd(zip_file_t* raw, const zip_stat_t& st, std::uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(EntryFail::ReadError);
  CheckedSink sink(st, limit);
  std::vector<char> in(RAW_CHUNK), out(ZSTD_DStreamOutSize());
  std::size_t last = 1;  // 0 once a frame is complete
  for (;;) {
    zip_int64_t n = zip_fread(raw, in.data(), in.size());
    if (n < 0) return std::unexpected(EntryFail::ReadError);
    if (n == 0) break;
    ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &ob, &ib);
      if (ZSTD_isError(last)) return std::unexpected(EntryFail::ReadError);
      if (!sink.add(out.data(), ob.pos)) return std::unexpected(EntryFail::ReadError);
      if (sink.full()) return sink.take();
      if (ib.pos == ib.size && ob.pos < ob.size) break;
    }
  }
  if (last != 0 || !sink.matches()) return std::unexpected(EntryFail::ReadError);
  return sink.take();
}

std::expected<std::string, EntryFail> read_xz(zip_file_t* raw, const zip_stat_t& st, std::uint64_t limit) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, XZ_MEMORY_LIMIT, 0) != LZMA_OK) return std::unexpected(EntryFail::ReadError);
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, lzma_end);
  CheckedSink sink(st, limit);
  std::vector<char> in(RAW_CHUNK), out(RAW_CHUNK);
  bool eof = false;
  for (;;) {
    if (strm.avail_in == 0 && !eof) {
      zip_int64_t n = zip_fread(raw, in.data(), in.size());
      if (n < 0) return std::unexpected(EntryFail::ReadError);
      eof = n == 0;
      strm.next_in = reinterpret_cast<const uint8_t*>(in.data());
      strm.avail_in = static_cast<std::size_t>(n);
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret r = lzma_code(&strm, eof ? LZMA_FINISH : LZMA_RUN);
    std::size_t produced = out.size() - strm.avail_out;
    if (!sink.add(out.data(), produced)) return std::unexpected(EntryFail::ReadError);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) return std::unexpected(EntryFail::ReadError);
    if (sink.full()) return sink.take();
    // Input exhausted and nothing more produced: the stream is cut short.
    if (eof && produced == 0 && strm.avail_in == 0) return std::unexpected(EntryFail::ReadError);
  }
  if (!sink.matches()) return std::unexpected(EntryFail::ReadError);
  return sink.take();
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
                           (st.comp_method == METHOD_ZSTD || st.comp_method == METHOD_XZ);
  ZipFile f(zip_fopen_index(za, index, own_decoder ? ZIP_FL_COMPRESSED : 0));
  if (!f) return std::unexpected(EntryFail::CannotOpen);
  if (own_decoder) {
    return st.comp_method == METHOD_ZSTD ? read_zstd(f.get(), st, limit) : read_xz(f.get(), st, limit);
  }
  std::string out;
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
    if (joined.size() >= JOINED_TEXT_LIMIT) break;
    if (parts_begun >= DOCUMENT_PART_LIMIT || data_read >= DOCUMENT_DATA_LIMIT) break;
    ++parts_begun;
    if (part.name.ends_with('/') || part.name.ends_with('\\')) continue;
    auto bytes = read_entry(za.get(), part.index, std::min(PART_DATA_LIMIT, DOCUMENT_DATA_LIMIT - data_read));
    if (!bytes) {
      if (bytes.error() == EntryFail::ReadError) return std::nullopt;
      continue;
    }
    data_read += bytes->size();
    std::string text = decode_utf8_lossy(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    joined += kind == DocKind::Xps ? xps_attribute_scan(text) : xml_text_walk(text);
    joined.push_back('\n');
  }
  if (is_blank(joined)) return std::nullopt;
  return joined;
}

std::optional<std::string> extract_zip_xml_text(const std::filesystem::path& path, DocKind kind) {
  if (kind == DocKind::Pdf || kind == DocKind::PlainText || kind == DocKind::Unsupported) return std::nullopt;
  auto f = open_regular_file(path);
  if (!f) return std::nullopt;
  return extract_zip_xml_text_fd(f->fd.release(), kind);
}

}  // namespace qv::text
