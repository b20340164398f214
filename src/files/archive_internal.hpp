#pragma once
// What the archive writer and the extractor share, and the extractor's own readers of the
// archive's layout and of WinZip AES entries.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::files {

// libzip's text for one of its error codes.
std::string zip_code_text(int code);

// Reads exactly `n` bytes at `offset`: 0, an errno value, or ENODATA when the file ends first.
int pread_exact(int fd, void* buf, std::size_t n, std::uint64_t offset);

// The WinZip AES extra field of an entry (method 99).
struct ZipAes {
  std::uint16_t version = 0;  // 1: AE-1 (the CRC is kept), 2: AE-2 (the CRC is not used)
  std::uint8_t strength = 0;  // 1, 2, 3: AES-128, -192, -256
  std::uint16_t method = 0;   // the compression method under the encryption
};

inline constexpr std::uint16_t ZIP_METHOD_AES = 99;

// One central directory record, with where its data lies.
struct ZipRecord {
  std::string raw_name;  // the stored bytes, NULs included
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // as stored: 99 for AES entries
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
  std::optional<ZipAes> aes;

  bool encrypted() const { return (flags & 1u) != 0; }
};

// Reads the central directory of the archive open as `fd` and locates each entry's data
// through its local header. Fails with a text when the layout is damaged, or when an entry's
// header or data overlaps another's: entries that share one compressed stream let a few
// kilobytes expand to any size, and no archive writer makes them.
std::expected<std::vector<ZipRecord>, std::string> read_zip_layout(int fd);

// The decrypted bytes of one WinZip AES entry, read from the archive open as `fd`.
class AesEntryReader {
 public:
  enum class Open { Ok, WrongPassword, Damaged };
  static std::pair<Open, std::unique_ptr<AesEntryReader>> open(int fd, const ZipRecord& rec, std::string_view password);
  ~AesEntryReader();
  AesEntryReader(const AesEntryReader&) = delete;
  AesEntryReader& operator=(const AesEntryReader&) = delete;

  // Decrypted bytes, 0 at the end of the encrypted data, -1 on a read failure (errno kept).
  std::int64_t read(char* buf, std::size_t n);
  // Reads whatever encrypted data the decoder left and compares the authentication code.
  // False when the data or the code was altered (or the read failed: read_failed() tells).
  bool authentic();
  bool read_failed() const { return read_errno_ != 0; }
  int read_errno() const { return read_errno_; }

 private:
  struct State;
  explicit AesEntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  int read_errno_ = 0;
};

}  // namespace qv::files
