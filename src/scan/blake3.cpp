#include "scan/blake3.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_BLAKE3_AVX2 1
#endif
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "scan/testing.hpp"

namespace qv::scan {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
// Below this many bytes a subtree is hashed on the calling thread; above, its halves in parallel.
constexpr std::size_t kParallelMin = 64 * 1024;

constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Cv = std::array<std::uint32_t, 8>;
using Words = std::array<std::uint32_t, 16>;

[[gnu::always_inline]] inline void g(Words& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

Words load_block(const std::uint8_t* p) {
  Words m;
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
           std::uint32_t(p[4 * i + 3]) << 24;
  return m;
}

// Message word order of each round: the permutation applied r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}();

template <int R>
inline void round_fn(Words& s, const Words& m) {
  constexpr const auto& o = kSchedule[R];
  g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// The full 16-word state after the compression function.
Words compress(const Cv& cv, const Words& m, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  Words s = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
             cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
             static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  round_fn<0>(s, m);
  round_fn<1>(s, m);
  round_fn<2>(s, m);
  round_fn<3>(s, m);
  round_fn<4>(s, m);
  round_fn<5>(s, m);
  round_fn<6>(s, m);
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Cv first8(const Words& w) {
  Cv c;
  std::copy_n(w.begin(), 8, c.begin());
  return c;
}

Words parent_block(const Cv& left, const Cv& right) {
  Words m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

Cv parent_cv(const Cv& left, const Cv& right) { return first8(compress(kIv, parent_block(left, right), 0, 64, kParent)); }

// The chaining value of one whole chunk that is known not to be the root.
Cv full_chunk_cv(const std::uint8_t* p, std::uint64_t counter) {
  Cv cv = kIv;
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    cv = first8(compress(cv, load_block(p + b * kBlockLen), counter, kBlockLen, flags));
  }
  return cv;
}

#if QV_BLAKE3_AVX2
// Eight whole chunks at once in 256-bit vectors, on processors with AVX2.
namespace avx2 {
#pragma GCC push_options
#pragma GCC target("avx2")
constexpr std::size_t kLanes = 8;
typedef std::uint32_t V __attribute__((vector_size(32)));
typedef std::uint8_t B32 __attribute__((vector_size(32)));

template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  if constexpr (N == 16 || N == 8) {
    // Whole-byte rotations are a byte shuffle within each word.
    constexpr int k = N / 8;
    constexpr B32 mask = {(0 + k) % 4,      (1 + k) % 4,      (2 + k) % 4,      (3 + k) % 4,
                          4 + (0 + k) % 4,  4 + (1 + k) % 4,  4 + (2 + k) % 4,  4 + (3 + k) % 4,
                          8 + (0 + k) % 4,  8 + (1 + k) % 4,  8 + (2 + k) % 4,  8 + (3 + k) % 4,
                          12 + (0 + k) % 4, 12 + (1 + k) % 4, 12 + (2 + k) % 4, 12 + (3 + k) % 4,
                          16 + (0 + k) % 4, 16 + (1 + k) % 4, 16 + (2 + k) % 4, 16 + (3 + k) % 4,
                          20 + (0 + k) % 4, 20 + (1 + k) % 4, 20 + (2 + k) % 4, 20 + (3 + k) % 4,
                          24 + (0 + k) % 4, 24 + (1 + k) % 4, 24 + (2 + k) % 4, 24 + (3 + k) % 4,
                          28 + (0 + k) % 4, 28 + (1 + k) % 4, 28 + (2 + k) % 4, 28 + (3 + k) % 4};
    return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<B32>(x), mask));
  } else {
    return (x >> N) | (x << (32 - N));
  }
}

[[gnu::always_inline]] inline V gather(const int* q) {
  const __m256i lanes = _mm256_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792);
  return reinterpret_cast<V>(_mm256_i32gather_epi32(q, lanes, 4));
}

#include "scan/blake3_lanes.inc"
#pragma GCC pop_options
}  // namespace avx2

// Sixteen at once in 512-bit vectors, on processors with AVX-512, whose rotations are one
// instruction.
namespace avx512 {
#pragma GCC push_options
#pragma GCC target("avx512f")
constexpr std::size_t kLanes = 16;
typedef std::uint32_t V __attribute__((vector_size(64)));

template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  return (x >> N) | (x << (32 - N));
}

[[gnu::always_inline]] inline V gather(const int* q) {
  const __m512i lanes = _mm512_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072,
                                          3328, 3584, 3840);
  return reinterpret_cast<V>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, lanes, q, 4));
}

#include "scan/blake3_lanes.inc"
#pragma GCC pop_options
}  // namespace avx512

std::size_t widest_lanes() {
  if (__builtin_cpu_supports("avx512f")) return 16;
  return __builtin_cpu_supports("avx2") ? 8 : 1;
}
#else
std::size_t widest_lanes() { return 1; }
#endif

std::atomic<std::size_t> g_lanes{widest_lanes()};

// The chaining value of a subtree of whole chunks (a power of two of them), never the root.
Cv subtree_cv(const std::uint8_t* p, std::size_t len, std::uint64_t counter) {
  if (len == kChunkLen) return full_chunk_cv(p, counter);
#if QV_BLAKE3_AVX2
  // The widest path chosen, and AVX2 also below it for a subtree of eight chunks.
  const std::size_t chosen = g_lanes.load(std::memory_order_relaxed);
  const std::size_t lanes = chosen >= 16 && len == 16 * kChunkLen ? 16 : chosen >= 8 && len == 8 * kChunkLen ? 8 : 0;
  if (lanes != 0) {
    Cv cvs[16];
    if (lanes == 16)
      avx512::chunk_cvs(p, counter, cvs);
    else
      avx2::chunk_cvs(p, counter, cvs);
    for (std::size_t n = lanes; n > 1; n /= 2)
      for (std::size_t i = 0; i < n / 2; ++i) cvs[i] = parent_cv(cvs[2 * i], cvs[2 * i + 1]);
    return cvs[0];
  }
#endif
  const std::size_t half = len / 2;
  Cv left, right;
  if (len >= kParallelMin) {
    tbb::parallel_invoke([&] { left = subtree_cv(p, half, counter); },
                         [&] { right = subtree_cv(p + half, half, counter + half / kChunkLen); });
  } else {
    left = subtree_cv(p, half, counter);
    right = subtree_cv(p + half, half, counter + half / kChunkLen);
  }
  return parent_cv(left, right);
}

}  // namespace

bool blake3_use_lanes(std::size_t lanes) {
  if ((lanes != 1 && lanes != 8 && lanes != 16) || lanes > widest_lanes()) return false;
  g_lanes.store(lanes);
  return true;
}

struct Blake3::Output {
  Cv input_cv;
  Words block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Cv chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }
};

Blake3::Blake3() { chunk_.cv = kIv; }

Blake3::Output Blake3::chunk_output(const ChunkState& c) {
  std::array<std::uint8_t, 64> block{};
  std::memcpy(block.data(), c.block.data(), c.block_len);
  std::uint32_t flags = kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0);
  return {c.cv, load_block(block.data()), c.counter, c.block_len, flags};
}

void Blake3::merge_stack(std::uint64_t chunk_counter) {
  // One entry per set bit of the chunks before: every completed pair is a finished subtree.
  const std::size_t keep = static_cast<std::size_t>(std::popcount(chunk_counter));
  while (stack_.size() > keep) {
    Cv right = stack_.back();
    stack_.pop_back();
    stack_.back() = parent_cv(stack_.back(), right);
  }
}

void Blake3::push_cv(const Cv& cv, std::uint64_t chunk_counter) {
  // Merged only once more input arrives, so that the last subtree can still become the root.
  merge_stack(chunk_counter);
  stack_.push_back(cv);
}

void Blake3::update(std::span<const std::uint8_t> in) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();

  auto feed_chunk = [&] {
    // Fills the current chunk; a full block is compressed only when more input follows it.
    while (n > 0 && chunk_.len() < kChunkLen) {
      if (chunk_.block_len == kBlockLen) {
        std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = first8(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
        ++chunk_.blocks_compressed;
        chunk_.block_len = 0;
      }
      std::size_t take = std::min(kBlockLen - chunk_.block_len, n);
      std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
      p += take;
      n -= take;
    }
  };

  if (chunk_.len() > 0) {
    feed_chunk();
    if (n == 0) return;
    // The chunk is full and more input follows: it is not the root.
    push_cv(chunk_output(chunk_).chaining_value(), chunk_.counter);
    const std::uint64_t next = chunk_.counter + 1;
    chunk_ = ChunkState{};
    chunk_.cv = kIv;
    chunk_.counter = next;
  }

  while (n > kChunkLen) {
    // The largest power-of-two subtree that fits the input and is aligned to what came before.
    std::size_t len = std::bit_floor(n);
    const std::uint64_t done = chunk_.counter * kChunkLen;
    while (((len - 1) & done) != 0) len /= 2;
    if (len <= kChunkLen) {
      push_cv(full_chunk_cv(p, chunk_.counter), chunk_.counter);
      len = kChunkLen;
    } else {
      // Push both halves rather than their parent: with nothing after it the parent is the root.
      const std::size_t half = len / 2;
      Cv left, right;
      tbb::parallel_invoke([&] { left = subtree_cv(p, half, chunk_.counter); },
                           [&] { right = subtree_cv(p + half, half, chunk_.counter + half / kChunkLen); });
      push_cv(left, chunk_.counter);
      push_cv(right, chunk_.counter + half / kChunkLen);
    }
    chunk_.counter += len / kChunkLen;
    p += len;
    n -= len;
  }
  if (n > 0) {
    feed_chunk();
    // Input follows the stacked subtrees, so none of them is the root: merge them now.
    merge_stack(chunk_.counter);
  }
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output o;
  std::size_t remaining = stack_.size();
  if (chunk_.len() > 0 || stack_.empty()) {
    o = chunk_output(chunk_);
  } else {
    o = {kIv, parent_block(stack_[remaining - 2], stack_[remaining - 1]), 0, 64, kParent};
    remaining -= 2;
  }
  while (remaining > 0) {
    o = {kIv, parent_block(stack_[remaining - 1], o.chaining_value()), 0, 64, kParent};
    --remaining;
  }
  std::uint64_t block_counter = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    Words w = compress(o.input_cv, o.block, block_counter++, o.block_len, o.flags | kRoot);
    for (std::size_t i = 0; i < 16 && pos < out.size(); ++i)
      for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  }
}

std::array<std::uint8_t, 32> Blake3::digest() const {
  std::array<std::uint8_t, 32> d;
  finalize(d);
  return d;
}


}  // namespace qv::scan
