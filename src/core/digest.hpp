#pragma once
// Lower-case hexadecimal and SHA-256.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::core {

// Two lower-case hex digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False when the library could not set the digest up (no memory, no SHA-256 provider).
  bool ok() const { return ok_; }
  void update(std::span<const std::uint8_t> bytes);
  // The digest as lower-case hex; the object is spent after this.
  std::string hex();

 private:
  struct Ctx;
  Ctx* ctx_ = nullptr;
  bool ok_ = false;
};

// SHA-256 of everything read from `fd` from its current offset to its end, as lower-case hex.
// Fails with the system's text of a failed read (keeping its errno), or "SHA-256 is not
// available" when the digest cannot be set up.
Result<std::string> sha256_fd_hex(int fd);

}  // namespace qv::core
