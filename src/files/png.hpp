#pragma once
// A minimal PNG writer for icon images: 8-bit RGBA, one IDAT, no interlace.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qv::files {

using Bytes = std::vector<std::uint8_t>;

// Appends one chunk: big-endian length, the type, the data, then the CRC-32 of type and data.
void append_png_chunk(Bytes& buf, const char (&type)[5], std::span<const std::uint8_t> data);

// The 13 data bytes of IHDR for an 8-bit RGBA, non-interlaced image.
std::array<std::uint8_t, 13> png_ihdr_payload(std::uint32_t width, std::uint32_t height);

// The raw image data: per row a filter byte 0, then the row's RGBA pixels. `stride` is the
// distance between rows of `pixels`; 3-channel rows get alpha 255. Pixels past the end of
// `pixels` are left out of their row.
Bytes png_rows(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
               int channels);

// The whole PNG file of an RGBA image (rows as png_rows builds them), zlib level 6.
core::Result<Bytes> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                               std::size_t stride, int channels);

// "data:image/png;base64," followed by the standard, padded Base64 text of `png`.
std::string png_data_url(std::span<const std::uint8_t> png);

}  // namespace qv::files
