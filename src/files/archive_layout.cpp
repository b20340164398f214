// The layout of an archive as the extractor checks it before anything is written: the central
// directory (with its ZIP64 forms), each entry's local header, and the byte range each entry
// takes up, which must not meet another's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "files/archive_internal.hpp"

namespace qv::files {

namespace {

// Each signature is written as le32 returns it: the file bytes 'P', 'K', 3, 4 read as 0x04034b50.
constexpr std::uint32_t SIG_LOCAL = 0x04034b50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_END = 0x06054b50;
constexpr std::uint32_t SIG_END64 = 0x06064b50;
constexpr std::uint32_t SIG_LOCATOR64 = 0x07064b50;
// These sizes cover only the fixed part of each record; the name, extra field and comment that may
// follow have lengths stored inside it.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_AES = 0x9901;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
// caller must have checked that the bytes are there.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

using Bytes = std::vector<unsigned char>;

// Exactly `n` bytes at `offset`, or the reason why not.
std::expected<Bytes, std::string> read_at(int fd, std::uint64_t offset, std::size_t n) {
  // The buffer is allocated before anything is read, so callers must bound `n` first.
  Bytes b(n);
  if (int err = pread_exact(fd, b.data(), n, offset)) {
    if (err == ENODATA) return std::unexpected(std::string("the archive is cut short"));
    return std::unexpected(core::errno_text(err));
  }
  return b;
}

// A stored name as it may appear in a message.
std::string shown(const std::string& raw) { return core::to_valid_utf8(raw); }

std::string damaged(std::string_view what) { return fmt::format("damaged archive: {}", what); }

struct End {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
};

std::expected<End, std::string> read_end(int fd, std::uint64_t file_size) {
  // The comment length is a 16-bit field, so the end record starts within the last 22 + 65535 =
  // 65557 bytes.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_SIZE + 0xFFFF));
  if (tail_len < END_SIZE) return std::unexpected(damaged("no end record"));
  const Bytes tail = QV_TRY(read_at(fd, file_size - tail_len, tail_len));
  // The last end record whose comment fits in the file.
  std::size_t pos = tail_len - END_SIZE + 1;
  bool found = false;
  // `pos` starts one past the last candidate and drops before each test, so the 22 bytes at `p`
  // always lie inside the tail. If nothing matches it wraps around, which is why `found` is tested
  // before `pos` is used again.
  while (pos-- > 0) {
    const unsigned char* p = tail.data() + pos;
    // In a 100-byte tail, a signature at 70 with comment length 8 ends at exactly 100 and is
    // accepted; with length 9 it is passed over.
    if (le32(p) == SIG_END && pos + END_SIZE + le16(p + 20) <= tail_len) {
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(damaged("no end record"));
  const unsigned char* e = tail.data() + pos;
  End end{le16(e + 10), le32(e + 12), le32(e + 16)};
  const std::uint64_t end_at = file_size - tail_len + pos;
  // One field at its maximum is enough to switch to the ZIP64 record, which then replaces all
  // three values.
  if (end.entries == 0xFFFF || end.cd_size == 0xFFFFFFFF || end.cd_offset == 0xFFFFFFFF) {
    if (end_at < 20) return std::unexpected(damaged("no ZIP64 end record"));
    // The 20-byte locator sits directly before the end record and holds, at byte 8, the file
    // offset of the ZIP64 end record.
    const Bytes loc = QV_TRY(read_at(fd, end_at - 20, 20));
    if (le32(loc.data()) != SIG_LOCATOR64) return std::unexpected(damaged("no ZIP64 end record"));
    const std::uint64_t at = le64(loc.data() + 8);
    if (at > file_size || file_size - at < 56) return std::unexpected(damaged("no ZIP64 end record"));
    const Bytes e64 = QV_TRY(read_at(fd, at, 56));
    if (le32(e64.data()) != SIG_END64) return std::unexpected(damaged("no ZIP64 end record"));
    end = End{le64(e64.data() + 32), le64(e64.data() + 40), le64(e64.data() + 48)};
  }
  // Compared by subtraction because the sum could wrap: in a 1000-byte file, offset 900 with size
  // 2^64 - 800 would add up to 100 and pass. This also bounds the buffer read_zip_layout allocates
  // for the directory.
  if (end.cd_offset > file_size || end.cd_size > file_size - end.cd_offset)
    return std::unexpected(damaged("the central directory lies outside the file"));
  return end;
}

// Applies the ZIP64 and WinZip AES extra fields of one central record.
std::expected<void, std::string> read_extra(const unsigned char* p, std::size_t len, ZipRecord& r) {
  std::size_t i = 0;
  while (i + 4 <= len) {
    const std::uint16_t id = le16(p + i);
    const std::size_t n = le16(p + i + 2);
    // A field that claims more than is left ends the walk without an error; what earlier fields
    // set is kept.
    if (i + 4 + n > len) break;
    const unsigned char* d = p + i + 4;
    if (id == EXTRA_ZIP64) {
      std::size_t k = 0;
      // The ZIP64 field holds only the values whose 32-bit form is 0xFFFFFFFF, packed without
      // gaps. With a size of 100 and both other values at the maximum, comp_size comes from byte 0
      // and header_offset from byte 8.
      auto take = [&](std::uint64_t& field) {
        if (field != 0xFFFFFFFF) return true;
        if (k + 8 > n) return false;
        field = le64(d + k);
        k += 8;
        return true;
      };
      // The order of these calls is the order of the values in the field and must not change.
      if (!take(r.size) || !take(r.comp_size) || !take(r.header_offset))
        return std::unexpected(damaged("a ZIP64 field is cut short"));
    } else if (id == EXTRA_AES && n >= 7) {
      r.aes = ZipAes{le16(d), d[4], le16(d + 5)};
    }
    i += 4 + n;
  }
  return {};
}

}  // namespace

int pread_exact(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    // `got` is unchanged here, so the retry asks for the same bytes.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ENODATA;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

std::expected<std::vector<ZipRecord>, std::string> read_zip_layout(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const End end = QV_TRY(read_end(fd, file_size));
  // Each record takes at least its fixed part: a count beyond that is a lie.
  if (end.entries > end.cd_size / CENTRAL_SIZE) return std::unexpected(damaged("wrong entry count"));
  const Bytes cd = QV_TRY(read_at(fd, end.cd_offset, static_cast<std::size_t>(end.cd_size)));

  std::vector<ZipRecord> records;
  // The check above limits the count: a 4600-byte directory reserves at most 100 records, whatever
  // the end record says.
  records.reserve(static_cast<std::size_t>(end.entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    if (cd.size() - pos < CENTRAL_SIZE || le32(cd.data() + pos) != SIG_CENTRAL)
      return std::unexpected(damaged("a central directory record is missing"));
    const unsigned char* c = cd.data() + pos;
    const std::size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    if (cd.size() - pos - CENTRAL_SIZE < name_len + extra_len + comment_len)
      return std::unexpected(damaged("a central directory record is cut short"));
    ZipRecord r;
    r.flags = le16(c + 8);
    r.method = le16(c + 10);
    r.crc = le32(c + 16);
    // The 32-bit values must be in place before read_extra runs, since it decides by them which
    // ones to replace.
    r.comp_size = le32(c + 20);
    r.size = le32(c + 24);
    r.header_offset = le32(c + 42);
    r.raw_name.assign(reinterpret_cast<const char*>(c + CENTRAL_SIZE), name_len);
    QV_TRY(read_extra(c + CENTRAL_SIZE + name_len, extra_len, r));
    pos += CENTRAL_SIZE + name_len + extra_len + comment_len;
    records.push_back(std::move(r));
  }

  // Where each entry's data starts, and the range from its header to its data's end.
  struct Range {
    std::uint64_t begin, end;
    // Sorting moves the ranges, so this leads back to the record whose name the message needs.
    std::size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    ZipRecord& r = records[i];
    if (r.header_offset > end.cd_offset || end.cd_offset - r.header_offset < LOCAL_SIZE)
      return std::unexpected(damaged(fmt::format("the header of \"{}\" lies outside the entries", shown(r.raw_name))));
    const Bytes local = QV_TRY(read_at(fd, r.header_offset, LOCAL_SIZE));
    if (le32(local.data()) != SIG_LOCAL)
      return std::unexpected(damaged(fmt::format("the header of \"{}\" is missing", shown(r.raw_name))));
    // The local header has its own name and extra lengths, which may differ from the central
    // record's. A header at 1000 with lengths 8 and 28 puts the data at 1000 + 30 + 8 + 28 = 1066.
    r.data_offset = r.header_offset + LOCAL_SIZE + le16(local.data() + 26) + le16(local.data() + 28);
    // Once this holds, the sum stored as the range's end cannot overflow.
    if (r.data_offset > end.cd_offset || end.cd_offset - r.data_offset < r.comp_size)
      return std::unexpected(damaged(fmt::format("the data of \"{}\" runs past the entries", shown(r.raw_name))));
    ranges.push_back({r.header_offset, r.data_offset + r.comp_size, i});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // Comparing neighbours is enough: if each range starts at or after the previous one's end, no
  // pair further apart can meet. Ends are exclusive, so 0-100 and 100-180 pass, while 0-100 and
  // 90-180 are refused.
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].begin < ranges[k - 1].end) {
      return std::unexpected(fmt::format(
          "overlapping entries: \"{}\" and \"{}\" share their data, so the archive could expand far beyond its "
          "size; it is refused",
          shown(records[ranges[k - 1].index].raw_name), shown(records[ranges[k].index].raw_name)));
    }
  }
  // Only the ranges were sorted; the records keep the order of the central directory.
  return records;
}

}  // namespace qv::files
