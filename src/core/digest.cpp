/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and spells them as lower-case hex. A
 * digest comes from one call over a whole buffer, from a Sha256 object fed in pieces, or from a
 * descriptor read in 1 MiB blocks through such an object. The object's ok_ flag gates its work: it
 * is set once the context is initialised and cleared by hex(), after which update() does nothing.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv::core {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high half goes first: 0xA7 gives digits[10] and then digits[7], so "a7".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex({md, len});
}

struct Sha256::Ctx {
  EVP_MD_CTX* md;
};

Sha256::Sha256() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return;
  ctx_ = new Ctx{md};
  ok_ = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ok_) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  if (!ok_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  // A finalised context takes no more data, so a second hex() returns an empty string.
  ok_ = false;
  return to_hex({md, len});
}

Result<std::string> sha256_fd_hex(int fd) {
  Sha256 h;
  if (!h.ok()) return std::unexpected(AppErrorKind::other("SHA-256 is not available"));
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(AppErrorKind::other_os(errno_text(err), err));
    }
    if (n == 0) break;
    h.update({buf.data(), static_cast<std::size_t>(n)});
  }
  return h.hex();
}

}  // namespace qv::core
