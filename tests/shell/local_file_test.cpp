/*
 * Pins down how a Range header and a path turn into a local file response. The first test feeds
 * headers and sizes straight to parse_range; the others go through open_local_file and check the
 * status, offset, length, error text and descriptor in its result. The paths lead to real entries
 * in a temporary folder, among them a FIFO.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "shell/local_file.hpp"
#include "support/test_support.hpp"

using qv::shell::open_local_file;
using qv::shell::parse_range;

TEST(ParseRange, ResolvesAgainstTheFileSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    bool unsatisfiable;
  };
  // Both ends are inclusive. With 100 bytes the last index is 99, so an end of 500 is cut to 99
  // and the suffix -10 starts at 100 - 10 = 90. Reversed, multiple and malformed ranges give no
  // range but leave the flag false; the long number is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"bytes=0-9", 100, {{0, 9}}, false},
      {"bytes=90-", 100, {{90, 99}}, false},
      {"bytes=90-500", 100, {{90, 99}}, false},
      {"bytes=-10", 100, {{90, 99}}, false},
      {"bytes=-500", 100, {{0, 99}}, false},
      {"bytes=99-99", 100, {{99, 99}}, false},
      {"bytes=100-", 100, std::nullopt, true},
      {"bytes=-0", 100, std::nullopt, true},
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=5-2", 100, std::nullopt, false},
      {"bytes=0-1,5-6", 100, std::nullopt, false},
      {"items=0-1", 100, std::nullopt, false},
      {"bytes=a-b", 100, std::nullopt, false},
      {"bytes=-", 100, std::nullopt, false},
      {"bytes=18446744073709551616-", 100, std::nullopt, false},
  };
  for (const auto& c : cases) {
    bool unsat = false;
    auto r = parse_range(c.header, c.size, unsat);
    EXPECT_EQ(unsat, c.unsatisfiable) << c.header;
    // What comes back along with a set flag is left open.
    if (c.unsatisfiable) continue;
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.header;
    if (r) {
      EXPECT_EQ(r->start, c.range->first) << c.header;
      EXPECT_EQ(r->end, c.range->second) << c.header;
    }
  }
}

TEST(OpenLocalFile, ServesWholeFilesAndRangesWithTheirType) {
  qv::test::TempDir dir;
  // The upper-case extension must still give video/mp4.
  auto p = (dir / "Clip.MP4").string();
  qv::test::write_file(p, "0123456789");
  auto whole = open_local_file(p, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 10u);
  EXPECT_EQ(whole.content_type, "video/mp4");
  auto part = open_local_file(p, "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.offset, 2u);
  // Both ends count: 4 - 2 + 1 = 3 bytes.
  EXPECT_EQ(part.length, 3u);
  EXPECT_EQ(part.content_range, "bytes 2-4/10");
  char buf[3];
  // The descriptor is not limited to the range, so a reader has to apply the offset itself.
  ASSERT_EQ(::pread(part.fd, buf, 3, static_cast<off_t>(part.offset)), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  auto past = open_local_file(p, "bytes=10-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.content_range, "bytes */10");
  EXPECT_EQ(past.fd, -1);
}

TEST(OpenLocalFile, RefusesWhatIsNotAnAbsoluteRegularFile) {
  qv::test::TempDir dir;
  auto fifo = (dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int status;
    std::string error_start;
  };
  // The explicit length of 8 keeps the NUL and the b behind it; built from the bare literal, the
  // string would end at /tmp/a.
  const Case cases[] = {
      {"relative/a.png", 403, "asset protocol not configured to allow the path: relative/a.png"},
      {"", 403, "asset protocol not configured to allow the path: "},
      {std::string("/tmp/a\0b", 8), 403, "asset protocol not configured to allow the path: "},
      {(dir / "missing.png").string(), 404, "asset protocol: file not found: "},
      {dir.path().string(), 403, "asset protocol: not a regular file: "},
      // A FIFO would block a reader forever; it is refused without waiting for a writer.
      {fifo, 403, "asset protocol: not a regular file: "},
  };
  for (const auto& c : cases) {
    auto r = open_local_file(c.path, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.path;
    // rfind from position 0 returns 0 only if the message starts with the expected text.
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    EXPECT_EQ(r.fd, -1) << c.path;
  }
}
