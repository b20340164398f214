#pragma once
// Decoding one ZIP entry's compressed stream, for every reader of archives (document text,
// extraction). The caller supplies the stored bytes (already decrypted when the entry is
// encrypted) and takes the decoded bytes as they come; the decoder checks them against the
// size and CRC-32 the archive declares, so that a damaged or lying entry is never taken as
// complete.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qv::core {

// ZIP method numbers this decoder reads.
inline constexpr std::uint16_t ZIP_METHOD_STORE = 0;
inline constexpr std::uint16_t ZIP_METHOD_DEFLATE = 8;
inline constexpr std::uint16_t ZIP_METHOD_BZIP2 = 12;
inline constexpr std::uint16_t ZIP_METHOD_LZMA = 14;
inline constexpr std::uint16_t ZIP_METHOD_ZSTD = 93;
inline constexpr std::uint16_t ZIP_METHOD_XZ = 95;

bool zip_method_decodable(std::uint16_t method);

// Places up to `n` stored bytes in `buf`; 0 at the end of the entry, -1 on a failure (whose
// reason the reader keeps).
using ZipRawRead = std::function<std::int64_t(char* buf, std::size_t n)>;
// Takes decoded bytes; false stops the decoding (the sink keeps its own reason).
using ZipSink = std::function<bool(const char* p, std::size_t n)>;

struct ZipExpect {
  std::optional<std::uint64_t> size;  // the declared uncompressed size
  std::optional<std::uint32_t> crc;   // none when the entry carries no usable CRC
  std::uint16_t flags = 0;            // the entry's general-purpose flags (LZMA: bit 1, an end marker)
};

enum class ZipDecode {
  Done,         // the whole stream, of the declared size and CRC
  Stopped,      // the sink asked to stop
  ReadFailed,   // the raw reader failed
  Damaged,      // a broken stream, more or fewer bytes than declared, or a CRC mismatch
  Unsupported,  // a method this decoder does not read
};

ZipDecode decode_zip_entry(std::uint16_t method, const ZipRawRead& read, const ZipExpect& expect, const ZipSink& sink);

}  // namespace qv::core
