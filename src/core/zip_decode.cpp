#include "core/zip_decode.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qv::core {

namespace {

constexpr std::size_t RAW_CHUNK = 64 * 1024;
constexpr std::size_t OUT_CHUNK = 128 * 1024;
constexpr std::uint64_t XZ_MEMORY_LIMIT = 256ull * 1024 * 1024;

enum class Step { Go, Stop, Damaged };

// Passes decoded bytes on while they stay within the declared size, keeping their CRC-32.
class Checked {
 public:
  Checked(const ZipExpect& expect, const ZipSink& sink) : expect_(expect), sink_(sink) {}
  Step add(const char* p, std::size_t n) {
    if (n == 0) return Step::Go;
    if (expect_.size && n > *expect_.size - total_) return Step::Damaged;
    total_ += n;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    return sink_(p, n) ? Step::Go : Step::Stop;
  }
  ZipDecode finish() const {
    if (expect_.size && total_ != *expect_.size) return ZipDecode::Damaged;
    if (expect_.crc && crc_ != *expect_.crc) return ZipDecode::Damaged;
    return ZipDecode::Done;
  }

 private:
  const ZipExpect& expect_;
  const ZipSink& sink_;
  std::uint64_t total_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

ZipDecode outcome(Step s) { return s == Step::Stop ? ZipDecode::Stopped : ZipDecode::Damaged; }

// Refills `in` when it is used up; false when the reader failed.
struct Input {
  const ZipRawRead& read;
  std::vector<char> buf = std::vector<char>(RAW_CHUNK);
  std::size_t len = 0;
  bool eof = false;
  bool refill() {
    std::int64_t n = read(buf.data(), buf.size());
    if (n < 0) return false;
    len = static_cast<std::size_t>(n);
    eof = n == 0;
    return true;
  }
};

ZipDecode store(Input& in, Checked& out) {
  for (;;) {
    if (!in.refill()) return ZipDecode::ReadFailed;
    if (in.eof) return out.finish();
    if (Step s = out.add(in.buf.data(), in.len); s != Step::Go) return outcome(s);
  }
}

ZipDecode inflate_raw(Input& in, Checked& out) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ZipDecode::Damaged;
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  std::vector<char> buf(OUT_CHUNK);
  bool out_full = false;  // the last call may hold more output back
  for (;;) {
    if (zs.avail_in == 0 && !out_full) {
      if (!in.refill()) return ZipDecode::ReadFailed;
      if (in.eof) return ZipDecode::Damaged;  // the stream ended before its last block
      zs.next_in = reinterpret_cast<Bytef*>(in.buf.data());
      zs.avail_in = static_cast<uInt>(in.len);
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return ZipDecode::Damaged;
    out_full = zs.avail_out == 0;
    if (Step s = out.add(buf.data(), buf.size() - zs.avail_out); s != Step::Go) return outcome(s);
    if (r == Z_STREAM_END) return out.finish();
  }
}

ZipDecode bunzip(Input& in, Checked& out) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return ZipDecode::Damaged;
  std::unique_ptr<bz_stream, decltype(&BZ2_bzDecompressEnd)> guard(&bs, BZ2_bzDecompressEnd);
  std::vector<char> buf(OUT_CHUNK);
  bool out_full = false;
  for (;;) {
    if (bs.avail_in == 0 && !out_full) {
      if (!in.refill()) return ZipDecode::ReadFailed;
      if (in.eof) return ZipDecode::Damaged;
      bs.next_in = in.buf.data();
      bs.avail_in = static_cast<unsigned>(in.len);
    }
    bs.next_out = buf.data();
    bs.avail_out = static_cast<unsigned>(buf.size());
    int r = BZ2_bzDecompress(&bs);
    if (r != BZ_OK && r != BZ_STREAM_END) return ZipDecode::Damaged;
    out_full = bs.avail_out == 0;
    if (Step s = out.add(buf.data(), buf.size() - bs.avail_out); s != Step::Go) return outcome(s);
    if (r == BZ_STREAM_END) return out.finish();
  }
}

ZipDecode unzstd(Input& in, Checked& out) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return ZipDecode::Damaged;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  std::size_t last = 1;  // 0 once a frame is complete
  for (;;) {
    if (!in.refill()) return ZipDecode::ReadFailed;
    if (in.eof) break;
    ZSTD_inBuffer ib{in.buf.data(), in.len, 0};
    for (;;) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &ob, &ib);
      if (ZSTD_isError(last)) return ZipDecode::Damaged;
      if (Step s = out.add(buf.data(), ob.pos); s != Step::Go) return outcome(s);
      // A frame that ends exactly at a full output buffer is complete: asking again would
      // start the next frame and report it unfinished.
      if (ib.pos == ib.size && (ob.pos < ob.size || last == 0)) break;
    }
  }
  if (last != 0) return ZipDecode::Damaged;
  return out.finish();
}

// Runs a liblzma decoder over `lead` (bytes of this reader's own making), then what `in`'s
// buffer holds from `rest_at`, then the rest of the entry.
ZipDecode run_lzma(lzma_stream& strm, Input& in, Checked& out, const uint8_t* lead, std::size_t lead_len,
                   std::size_t rest_at) {
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, lzma_end);
  strm.next_in = lead;
  strm.avail_in = lead_len;
  bool rest_fed = false;
  std::vector<char> buf(OUT_CHUNK);
  for (;;) {
    if (strm.avail_in == 0 && !rest_fed) {
      rest_fed = true;
      strm.next_in = reinterpret_cast<const uint8_t*>(in.buf.data() + rest_at);
      strm.avail_in = in.len - rest_at;
    }
    if (strm.avail_in == 0 && !in.eof) {
      if (!in.refill()) return ZipDecode::ReadFailed;
      strm.next_in = reinterpret_cast<const uint8_t*>(in.buf.data());
      strm.avail_in = in.len;
    }
    strm.next_out = reinterpret_cast<uint8_t*>(buf.data());
    strm.avail_out = buf.size();
    lzma_ret r = lzma_code(&strm, in.eof && strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    const std::size_t produced = buf.size() - strm.avail_out;
    if (Step s = out.add(buf.data(), produced); s != Step::Go) return outcome(s);
    if (r == LZMA_STREAM_END) return out.finish();
    if (r != LZMA_OK) return ZipDecode::Damaged;
    // Input exhausted and nothing more produced: the stream is cut short.
    if (in.eof && produced == 0 && strm.avail_in == 0) return ZipDecode::Damaged;
  }
}

ZipDecode unxz(Input& in, Checked& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, XZ_MEMORY_LIMIT, 0) != LZMA_OK) return ZipDecode::Damaged;
  return run_lzma(strm, in, out, nullptr, 0, 0);
}

// LZMA as ZIP stores it: two version bytes, the size of the properties (2 bytes, 5 for LZMA),
// the 5 property bytes, then the raw stream, which ends at an end marker where the entry's flags
// say so (bit 1) and after the declared size otherwise. liblzma's .lzma reader takes the same
// properties followed by that size (all ones: ended by its marker), so the header is rewritten
// into that form and the stream follows unchanged.
ZipDecode unlzma(Input& in, Checked& out, const ZipExpect& expect) {
  unsigned char head[9];
  std::size_t have = 0, rest_at = 0;
  while (have < sizeof head) {
    if (!in.refill()) return ZipDecode::ReadFailed;
    if (in.eof) return ZipDecode::Damaged;
    rest_at = std::min(sizeof head - have, in.len);
    std::memcpy(head + have, in.buf.data(), rest_at);
    have += rest_at;
  }
  if ((head[2] | (head[3] << 8)) != 5) return ZipDecode::Damaged;
  uint8_t alone[13];
  std::memcpy(alone, head + 4, 5);
  const bool marker = (expect.flags & 2u) != 0 || !expect.size;
  const std::uint64_t size = marker ? UINT64_MAX : *expect.size;
  for (int k = 0; k < 8; ++k) alone[5 + k] = static_cast<uint8_t>(size >> (8 * k));
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, XZ_MEMORY_LIMIT) != LZMA_OK) return ZipDecode::Damaged;
  return run_lzma(strm, in, out, alone, sizeof alone, rest_at);
}

}  // namespace

bool zip_method_decodable(std::uint16_t method) {
  switch (method) {
    case ZIP_METHOD_STORE:
    case ZIP_METHOD_DEFLATE:
    case ZIP_METHOD_BZIP2:
    case ZIP_METHOD_LZMA:
    case ZIP_METHOD_ZSTD:
    case ZIP_METHOD_XZ: return true;
    default: return false;
  }
}

ZipDecode decode_zip_entry(std::uint16_t method, const ZipRawRead& read, const ZipExpect& expect, const ZipSink& sink) {
  Input in{read};
  Checked out(expect, sink);
  switch (method) {
    case ZIP_METHOD_STORE: return store(in, out);
    case ZIP_METHOD_DEFLATE: return inflate_raw(in, out);
    case ZIP_METHOD_BZIP2: return bunzip(in, out);
    case ZIP_METHOD_LZMA: return unlzma(in, out, expect);
    case ZIP_METHOD_ZSTD: return unzstd(in, out);
    case ZIP_METHOD_XZ: return unxz(in, out);
    default: return ZipDecode::Unsupported;
  }
}

}  // namespace qv::core
