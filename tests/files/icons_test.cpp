/*
 * Checks PNG writing from single chunks up to whole images, then the icon command built on it.
 * Chunk bytes are compared as hex text, while whole images are read back by GdkPixbuf, so an error
 * in the encoder cannot cancel itself out in a matching decoder. Icon replies travel as data URLs,
 * which are decoded to pixels by the same helper. The cache test relies on a render counter that
 * runs on through the process, so it compares differences and not absolute counts.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "files/icons.hpp"
#include "files/png.hpp"
#include "files/testing.hpp"
#include "support/test_support.hpp"

namespace {

using qv::files::Bytes;

// Skips the first from bytes, which lets a caller leave out a prefix it has already compared. Each
// byte takes two digits, and snprintf needs room for a final NUL.
std::string hex(const Bytes& b, std::size_t from = 0) {
  std::string s;
  char buf[4];
  for (std::size_t i = from; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    s += buf;
  }
  return s;
}

TEST(PngChunk, KnownChunks) {
  Bytes b;
  qv::files::append_png_chunk(b, "IEND", {});
  // An empty payload still gives 12 bytes: a zero length, the four letters of the type, and a CRC
  // that covers the type as well as the data.
  EXPECT_EQ(hex(b), "0000000049454E44AE426082");

  // Earlier bytes stay; the new chunk goes at the end.
  Bytes prefix = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes c = prefix;
  const auto ihdr = qv::files::png_ihdr_payload(32, 32);
  qv::files::append_png_chunk(c, "IHDR", ihdr);
  // 8 bytes of signature, 12 of chunk framing (length, type and CRC at 4 each) and 13 of IHDR
  // payload.
  ASSERT_EQ(c.size(), 8u + 12 + 13);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), c.begin()));
  // Read in groups: length 13 and the type, then width and height 32 as big-endian 0x20, then
  // depth 8, colour type 6 (RGBA) and three zero bytes, then the CRC.
  EXPECT_EQ(hex(c, 8), "0000000D49484452" "0000002000000020" "0806000000" "737A7AF4");

  Bytes one;
  const std::uint8_t byte = 0x42;
  qv::files::append_png_chunk(one, "tEXt", {&byte, 1});
  EXPECT_EQ(one.size(), 13u);
  EXPECT_EQ(hex(one).substr(0, 8), "00000001");
}

// Decodes a PNG with an independent reader and gives its RGBA pixels.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// On a failed decode the result keeps width and height 0 and no pixels, so callers check the size
// before they look at pixels.
Decoded decode_png(const Bytes& png) {
  Decoded d;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // The close stands on the left of && so that it runs even after a failed write; a loader must be
  // closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The loader owns the pixbuf, so the pixels are copied out before the unref below.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) {
    d.width = gdk_pixbuf_get_width(pb);
    d.height = gdk_pixbuf_get_height(pb);
    const int ch = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    // Rows are stepped by the stride, which can exceed width times channels. An image with three
    // channels gets 255 as its fourth value, so the result is RGBA either way.
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
        for (int k = 0; k < 4; ++k) d.rgba.push_back(k < ch ? px[y * stride + x * ch + k] : 255);
  }
  g_object_unref(loader);
  return d;
}

TEST(PngEncode, RoundTripsRgbaAndRgbRowsWithPadding) {
  // 3 by 2 pixels, rows padded to 16 bytes as image libraries lay them out.
  std::vector<std::uint8_t> rgba(32, 0xEE);
  const std::uint8_t px[6][4] = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0},
                                 {1, 2, 3, 4},     {250, 251, 252, 253}, {9, 8, 7, 6}};
  // Pixel i goes to row i / 3 and column i % 3: pixel 4 starts at 16 + 4 = 20. Bytes 12 to 15 and
  // 28 to 31 keep 0xEE and would show up as wrong pixels if the encoder ignored the stride.
  for (int i = 0; i < 6; ++i) std::copy_n(px[i], 4, rgba.begin() + (i / 3) * 16 + (i % 3) * 4);
  auto d = decode_png(qv::files::encode_png(rgba, 3, 2, 16, 4).value());
  ASSERT_EQ(d.width, 3);
  ASSERT_EQ(d.height, 2);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(std::equal(px[i], px[i] + 4, d.rgba.begin() + i * 4)) << i;

  std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  auto e = decode_png(qv::files::encode_png(rgb, 2, 1, 6, 3).value());
  ASSERT_EQ(e.width, 2);
  EXPECT_EQ(e.rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

  // Pixels beyond the buffer are left out of their row instead of being read.
  auto rows = qv::files::png_rows(std::span(rgb).first(5), 2, 1, 6, 3);
  // The second pixel needs bytes 3 to 5 and only 5 bytes are given, so it is left out. What
  // remains is one filter byte and the first pixel, widened from three bytes to four.
  EXPECT_EQ(rows.size(), 1u + 4);
}

TEST(PngEncode, DataUrlIsPaddedBase64OfThePng) {
  const Bytes png = {1, 2, 3, 4};
  const std::string url = qv::files::png_data_url(png);
  // Four bytes make one full group, AQID, and one leftover byte that needs two padding signs.
  // Three bytes need none.
  EXPECT_EQ(url, "data:image/png;base64,AQIDBA==");
  EXPECT_EQ(qv::files::png_data_url(Bytes{1, 2, 3}), "data:image/png;base64,AQID");
}

TEST(FileIcon, KeysShareIconsByKind) {
  struct Case {
    std::string path;
    bool dir;
    std::uint32_t size;
    std::string key;
  };
  // Fixed kinds are joined to the size with @ and extensions with a dot, so a file ending in .dir
  // cannot share the key of folders. Extensions are lowercased beyond ASCII too. A leading dot, a
  // trailing dot or a dot in a parent folder gives no extension.
  const Case cases[] = {
      {"/", true, 32, "root:/@32"},
      {"/home/u/Documents", true, 48, "dir@48"},
      {"/home/u/a.TXT", false, 32, "txt.32"},
      {"/home/u/archive.tar.GZ", false, 16, "gz.16"},
      {"/home/u/.bashrc", false, 32, "file@32"},
      {"/home/u/Makefile", false, 32, "file@32"},
      {"/home/u/trailing.", false, 32, "file@32"},
      {"/home/u/x.ÄÖ", false, 32, "äö.32"},
      {"/home/u/v1.2/notes", false, 32, "file@32"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::files::icon_key(c.path, c.dir, c.size), c.key) << c.path;
}

Decoded icon_of(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  gsize len = 0;
  guchar* raw = g_base64_decode(url.substr(prefix.size()).c_str(), &len);
  Bytes png(raw, raw + len);
  g_free(raw);
  return decode_png(png);
}

TEST(FileIcon, CommandRendersThemedPngsAtIconSetSizes) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "a.txt", "x");
  qv::test::CommandHarness h;
  struct Case {
    qv::core::json args;
    int pixels;
  };
  // Sizes snap to 16, 32, 48 or 256. Here 24 falls to 16 and 40 to 32, but 100 goes up to 256
  // instead of down to 48. A file that does not exist still gets an icon.
  const Case cases[] = {
      {{{"path", (dir / "a.txt").string()}}, 32},  // size absent: 32
      {{{"path", (dir / "a.txt").string()}, {"size", 16}}, 16},
      {{{"path", (dir / "a.txt").string()}, {"size", 40}}, 32},
      {{{"path", (dir / "a.txt").string()}, {"size", 48}}, 48},
      {{{"path", (dir / "a.txt").string()}, {"size", 100}}, 256},
      {{{"path", dir.path().string()}, {"size", 32}}, 32},
      {{{"path", "/"}, {"size", 32}}, 32},
      {{{"path", (dir / "no-such.bin").string()}, {"size", 24}}, 16},
  };
  for (const auto& c : cases) {
    auto d = icon_of(h.ok("get_file_icon", c.args).get<std::string>());
    EXPECT_EQ(d.width, c.pixels) << c.args.dump();
    EXPECT_EQ(d.height, c.pixels) << c.args.dump();
  }
}

TEST(FileIcon, CacheAnswersSameKindWithoutRendering) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "one.TXT", "1");
  qv::test::write_file(dir / "two.txt", "2");
  std::filesystem::create_directory(dir / "sub");
  qv::test::CommandHarness h;

  auto first = h.ok("get_file_icon", {{"path", (dir / "one.TXT").string()}});
  // Taken after the first request, because that one may or may not have rendered, depending on
  // what ran before it in this process.
  const auto renders = qv::files::icon_render_count();
  EXPECT_EQ(h.ok("get_file_icon", {{"path", (dir / "two.txt").string()}}), first);
  EXPECT_EQ(qv::files::icon_render_count(), renders);

  // A missing path with isDir true is keyed as a folder; an existing folder then shares it.
  // (A size of its own, so that no earlier render in this process has filled the key.)
  auto missing_dir = h.ok("get_file_icon", {{"path", (dir / "gone.txt").string()}, {"isDir", true}, {"size", 33}});
  EXPECT_EQ(qv::files::icon_render_count(), renders + 1);
  EXPECT_EQ(h.ok("get_file_icon", {{"path", (dir / "sub").string()}, {"size", 33}}), missing_dir);
  // Without isDir the same missing path goes by its extension.
  EXPECT_EQ(h.ok("get_file_icon", {{"path", (dir / "gone.txt").string()}}), first);
  // The file system's answer beats the flag.
  EXPECT_EQ(h.ok("get_file_icon", {{"path", (dir / "two.txt").string()}, {"isDir", true}}), first);
  // Still one more than at the start: the three requests after the missing folder were all
  // answered from the cache.
  EXPECT_EQ(qv::files::icon_render_count(), renders + 1);
}

}  // namespace
