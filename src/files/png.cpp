/*
 * Encodes 8-bit pixels as a PNG held in memory and turns such bytes into a data URL. encode_png
 * writes the signature and header, lays the pixels out with png_rows, compresses them into a
 * single IDAT chunk and closes with IEND. Every chunk goes through append_png_chunk, which adds
 * the length and checksum.
 */
#include "files/png.hpp"

#include <openssl/evp.h>
#include <zlib.h>

namespace qv::files {

namespace {

// Most significant byte first, as PNG requires: 13 becomes 0, 0, 0, 13.
void put_be32(Bytes& buf, std::uint32_t v) {
  buf.push_back(static_cast<std::uint8_t>(v >> 24));
  buf.push_back(static_cast<std::uint8_t>(v >> 16));
  buf.push_back(static_cast<std::uint8_t>(v >> 8));
  buf.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

void append_png_chunk(Bytes& buf, const char (&type)[5], std::span<const std::uint8_t> data) {
  // The length counts the data alone, while the checksum covers the type and the data. Only four
  // of the type's five characters are written, as the fifth is the literal's NUL.
  put_be32(buf, static_cast<std::uint32_t>(data.size()));
  const auto* t = reinterpret_cast<const std::uint8_t*>(type);
  buf.insert(buf.end(), t, t + 4);
  buf.insert(buf.end(), data.begin(), data.end());
  // zlib's crc32 is the PNG CRC (reflected 0xEDB88320, preset and final inversion).
  uLong crc = ::crc32(0L, t, 4);
  // An empty span may carry a null pointer, for which zlib returns its starting value and the
  // type's checksum would be lost. IEND takes this path.
  if (!data.empty()) crc = ::crc32_z(crc, data.data(), data.size());
  put_be32(buf, static_cast<std::uint32_t>(crc));
}

std::array<std::uint8_t, 13> png_ihdr_payload(std::uint32_t width, std::uint32_t height) {
  std::array<std::uint8_t, 13> p{};
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    p[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  p[8] = 8;  // bit depth
  p[9] = 6;  // truecolour with alpha
  return p;  // compression, filter and interlace methods stay 0
}

// Each row is a filter byte of 0 (no filter) followed by RGBA, so a full row of two pixels takes 9
// bytes. stride may exceed the row's pixel bytes, and the padding is skipped. channels must be at
// least 3; with 3, alpha is filled in as opaque.
Bytes png_rows(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
               int channels) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 4));
  const std::size_t ch = static_cast<std::size_t>(channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    out.push_back(0);
    const std::size_t row = static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = row + x * ch;
      // Ends the row early instead of reading beyond the pixels.
      if (at + ch > pixels.size()) break;
      out.push_back(pixels[at]);
      out.push_back(pixels[at + 1]);
      out.push_back(pixels[at + 2]);
      out.push_back(ch >= 4 ? pixels[at + 3] : 0xFF);
    }
  }
  return out;
}

core::Result<Bytes> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                               std::size_t stride, int channels) {
  static constexpr std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes png(signature, signature + 8);
  const auto ihdr = png_ihdr_payload(width, height);
  append_png_chunk(png, "IHDR", ihdr);

  const Bytes raw = png_rows(pixels, width, height, stride, channels);
  // compressBound gives the worst case, so the output always fits. zlen goes in as the capacity
  // and comes back as the size used.
  uLongf zlen = ::compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zlen);
  if (::compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    return std::unexpected(core::AppErrorKind::other("zlib compression failed"));
  z.resize(zlen);
  append_png_chunk(png, "IDAT", z);
  append_png_chunk(png, "IEND", {});
  return png;
}

std::string png_data_url(std::span<const std::uint8_t> png) {
  static constexpr std::string_view prefix = "data:image/png;base64,";
  std::string out(prefix);
  // Four characters for every three bytes begun: 10 bytes give 16.
  const std::size_t b64 = 4 * ((png.size() + 2) / 3);
  out.resize(prefix.size() + b64 + 1);  // EVP_EncodeBlock writes a terminating NUL
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()), png.data(),
                            static_cast<int>(png.size()));
  // The returned count leaves out the NUL, so this trims it.
  out.resize(prefix.size() + static_cast<std::size_t>(n));
  return out;
}

}  // namespace qv::files
