// WinZip AES entries, read over the archive's raw bytes: the stored data is a salt, a two-byte
// password verifier, the encrypted stream and a ten-byte authentication code. The keys come
// from PBKDF2-HMAC-SHA1 (1000 rounds) over the password and salt; the stream is AES in counter
// mode with a little-endian block counter starting at 1; the code is HMAC-SHA1 over the
// encrypted stream, cut to ten bytes.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files/archive_internal.hpp"

namespace qv::files {

namespace {

constexpr int KDF_ROUNDS = 1000;
constexpr std::size_t VERIFIER_LEN = 2;
constexpr std::size_t CODE_LEN = 10;
constexpr std::size_t BLOCK = 16;
constexpr std::size_t CHUNK = 64 * 1024;  // a multiple of BLOCK

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

const EVP_CIPHER* ecb_for(std::uint8_t strength) {
  switch (strength) {
    case 1: return EVP_aes_128_ecb();
    case 2: return EVP_aes_192_ecb();
    case 3: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

}  // namespace

struct AesEntryReader::State {
  int fd = -1;
  std::uint64_t next = 0;       // file offset of the next encrypted byte
  std::uint64_t left = 0;       // encrypted bytes not yet read
  std::uint64_t code_at = 0;    // file offset of the authentication code
  std::array<unsigned char, BLOCK> counter{};  // little-endian, the next block's number
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac;
  std::vector<unsigned char> stream;  // key stream for a chunk
  std::vector<unsigned char> raw;
  std::size_t stream_used = 0;        // key stream bytes of the current block already used

  // Fills `stream` with `blocks` blocks of key stream, advancing the counter.
  bool key_stream(std::size_t blocks) {
    stream.resize(blocks * BLOCK);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream.data() + b * BLOCK, counter.data(), BLOCK);
      for (std::size_t k = 0; k < BLOCK && ++counter[k] == 0; ++k) {
      }
    }
    int out = 0;
    return EVP_EncryptUpdate(cipher.get(), stream.data(), &out, stream.data(), static_cast<int>(stream.size())) == 1 &&
           out == static_cast<int>(stream.size());
  }
};

AesEntryReader::AesEntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
AesEntryReader::~AesEntryReader() = default;

std::pair<AesEntryReader::Open, std::unique_ptr<AesEntryReader>> AesEntryReader::open(int fd, const ZipRecord& rec,
                                                                                       std::string_view password) {
  if (!rec.aes) return {Open::Damaged, nullptr};
  const EVP_CIPHER* ecb = ecb_for(rec.aes->strength);
  if (ecb == nullptr) return {Open::Damaged, nullptr};
  const std::size_t key_len = 8u * (rec.aes->strength + 1u);
  const std::size_t salt_len = key_len / 2;
  if (rec.comp_size < salt_len + VERIFIER_LEN + CODE_LEN) return {Open::Damaged, nullptr};

  unsigned char head[16 + VERIFIER_LEN];
  const std::size_t head_len = salt_len + VERIFIER_LEN;
  if (pread_exact(fd, head, head_len, rec.data_offset) != 0) return {Open::Damaged, nullptr};
  std::vector<unsigned char> keys(2 * key_len + VERIFIER_LEN);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), head, static_cast<int>(salt_len),
                             KDF_ROUNDS, static_cast<int>(keys.size()), keys.data()) != 1)
    return {Open::Damaged, nullptr};
  if (CRYPTO_memcmp(keys.data() + 2 * key_len, head + salt_len, VERIFIER_LEN) != 0) return {Open::WrongPassword, nullptr};

  auto s = std::make_unique<State>();
  s->fd = fd;
  s->next = rec.data_offset + head_len;
  s->left = rec.comp_size - head_len - CODE_LEN;
  s->code_at = s->next + s->left;
  s->counter[0] = 1;
  s->cipher.reset(EVP_CIPHER_CTX_new());
  if (!s->cipher || EVP_EncryptInit_ex(s->cipher.get(), ecb, nullptr, keys.data(), nullptr) != 1)
    return {Open::Damaged, nullptr};
  EVP_CIPHER_CTX_set_padding(s->cipher.get(), 0);
  std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return {Open::Damaged, nullptr};
  s->mac.reset(EVP_MAC_CTX_new(hmac.get()));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!s->mac || EVP_MAC_init(s->mac.get(), keys.data() + key_len, key_len, params) != 1)
    return {Open::Damaged, nullptr};
  OPENSSL_cleanse(keys.data(), keys.size());
  return {Open::Ok, std::unique_ptr<AesEntryReader>(new AesEntryReader(std::move(s)))};
}

std::int64_t AesEntryReader::read(char* buf, std::size_t n) {
  State& s = *s_;
  n = static_cast<std::size_t>(std::min<std::uint64_t>({n, s.left, CHUNK}));
  if (n == 0) return 0;
  auto* out = reinterpret_cast<unsigned char*>(buf);
  if (int err = pread_exact(s.fd, out, n, s.next)) {
    read_errno_ = err;
    return -1;
  }
  // The code covers the encrypted bytes as stored.
  if (EVP_MAC_update(s.mac.get(), out, n) != 1) {
    read_errno_ = EIO;
    return -1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (s.stream_used == s.stream.size()) {
      const std::size_t blocks = (n - i + BLOCK - 1) / BLOCK;
      if (!s.key_stream(blocks)) {
        read_errno_ = EIO;
        return -1;
      }
      s.stream_used = 0;
    }
    out[i] ^= s.stream[s.stream_used++];
  }
  s.next += n;
  s.left -= n;
  return static_cast<std::int64_t>(n);
}

bool AesEntryReader::authentic() {
  std::vector<char> sink(CHUNK);
  while (s_->left > 0) {
    if (read(sink.data(), sink.size()) < 0) return false;
  }
  unsigned char stored[CODE_LEN];
  if (int err = pread_exact(s_->fd, stored, CODE_LEN, s_->code_at)) {
    read_errno_ = err;
    return false;
  }
  unsigned char full[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(s_->mac.get(), full, &len, sizeof full) != 1 || len < CODE_LEN) return false;
  return CRYPTO_memcmp(full, stored, CODE_LEN) == 0;
}

}  // namespace qv::files
