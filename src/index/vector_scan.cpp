#include "index/vector_scan.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/vector_store.hpp"

namespace qv::index {

namespace {

float load_le_float(const char* p) {
  std::uint32_t u = 0;
  for (int b = 0; b < 4; ++b) u |= std::uint32_t(static_cast<unsigned char>(p[b])) << (8 * b);
  return std::bit_cast<float>(u);
}

constexpr std::size_t B = 16;

// Each lane accumulates one row, value by value in index order: the same float32 operations as
// a plain per-row loop, so the scores are bit-identical to it (the file is built without
// contraction into fused multiply-adds, and the vector forms multiply and add separately).
void score_block_i8_plain(const float* q, std::size_t n, const std::int8_t* blk, float* out) {
  float acc[B] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < B; ++r) acc[r] += static_cast<float>(blk[i * B + r]) * q[i];
  for (std::size_t r = 0; r < B; ++r) out[r] = acc[r] / 127.0f;
}

void score_block_f32_plain(const float* q, std::size_t n, const float* blk, float* out) {
  float acc[B] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < B; ++r) acc[r] += q[i] * blk[i * B + r];
  for (std::size_t r = 0; r < B; ++r) out[r] = acc[r];
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void score_block_i8_avx2(const float* q, std::size_t n, const std::int8_t* blk,
                                                          float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i * B));
    __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
    __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_unpackhi_epi64(b, b)));
    __m256 qi = _mm256_set1_ps(q[i]);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(lo, qi));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(hi, qi));
  }
  const __m256 d = _mm256_set1_ps(127.0f);
  _mm256_storeu_ps(out, _mm256_div_ps(a0, d));
  _mm256_storeu_ps(out + 8, _mm256_div_ps(a1, d));
}

__attribute__((target("avx"))) void score_block_f32_avx(const float* q, std::size_t n, const float* blk,
                                                         float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    __m256 qi = _mm256_set1_ps(q[i]);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(qi, _mm256_loadu_ps(blk + i * B)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(qi, _mm256_loadu_ps(blk + i * B + 8)));
  }
  _mm256_storeu_ps(out, a0);
  _mm256_storeu_ps(out + 8, a1);
}
#endif

struct Kernels {
  void (*i8)(const float*, std::size_t, const std::int8_t*, float*) = score_block_i8_plain;
  void (*f32)(const float*, std::size_t, const float*, float*) = score_block_f32_plain;
};

// Chosen on first use, not by an ifunc resolver, which would run before sanitizer run-times start.
const Kernels& kernels() {
  static const Kernels k = [] {
    Kernels k;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) k.i8 = score_block_i8_avx2;
    if (__builtin_cpu_supports("avx")) k.f32 = score_block_f32_avx;
#endif
    return k;
  }();
  return k;
}

}  // namespace

float stored_similarity(const std::vector<float>& q, std::string_view bytes, bool use_int8) {
  float s = 0.0f;
  if (use_int8) {
    std::size_t n = std::min(q.size(), bytes.size());
    for (std::size_t i = 0; i < n; ++i) s += static_cast<float>(static_cast<std::int8_t>(bytes[i])) * q[i];
    return s / 127.0f;
  }
  std::size_t n = std::min(q.size(), bytes.size() / 4);
  for (std::size_t i = 0; i < n; ++i) s += q[i] * load_le_float(bytes.data() + 4 * i);
  return s;
}

void VectorCache::clear() {
  loaded_ = false;
  files_.clear();
  i8_.clear();
  f32_.clear();
  row_file_.clear();
  rows_ = 0;
  odd_.clear();
}

std::size_t VectorCache::memory_bytes() const {
  std::size_t n = i8_.capacity() + f32_.capacity() * sizeof(float) + row_file_.capacity() * 4;
  for (auto& f : files_) n += sizeof(f) + f.capacity();
  for (auto& o : odd_) n += sizeof(o) + o.bytes.capacity();
  return n;
}

void VectorCache::append_row(std::uint32_t file, std::string_view bytes) {
  const std::size_t values = int8_ ? bytes.size() : bytes.size() / 4;
  const bool exact = int8_ ? bytes.size() == VECTOR_DIM : bytes.size() == VECTOR_DIM * 4;
  if (!exact || values == 0) {
    odd_.push_back({file, std::string(bytes)});
    return;
  }
  const std::size_t r = rows_ % B;
  if (r == 0) {
    if (int8_) i8_.resize(i8_.size() + VECTOR_DIM * B, 0);
    else f32_.resize(f32_.size() + VECTOR_DIM * B, 0.0f);
  }
  const std::size_t base = (rows_ / B) * VECTOR_DIM * B;
  if (int8_) {
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) i8_[base + i * B + r] = static_cast<std::int8_t>(bytes[i]);
  } else {
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) f32_[base + i * B + r] = load_le_float(bytes.data() + 4 * i);
  }
  row_file_.push_back(file);
  ++rows_;
}

DbResult VectorCache::refresh(Db& db, bool use_int8) {
  // The version is read before the rows: a commit that lands in between makes the next search
  // reload, never leaves a stale copy marked current.
  auto ver = db.cached("PRAGMA data_version");
  if (!ver) return std::unexpected(ver.error());
  Stmt& vs = **ver;
  if (vs.step() != SQLITE_ROW) return std::unexpected(db.errmsg());
  const std::int64_t version = vs.i64(0);
  vs.reset();
  if (loaded_ && version == data_version_ && use_int8 == int8_) return {};

  clear();
  int8_ = use_int8;
  auto st = db.cached("SELECT file_path, chunk_index, vector FROM file_chunks WHERE chunk_index >= 0");
  if (!st) return std::unexpected(st.error());
  Stmt& s = **st;
  std::unordered_map<std::string, std::uint32_t> ids;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (s.type(0) != SQLITE_TEXT) {
      s.reset();
      clear();
      return std::unexpected(std::string("invalid column type for file_path"));
    }
    std::string path(s.text(0));
    auto [it, fresh] = ids.try_emplace(path, static_cast<std::uint32_t>(files_.size()));
    if (fresh) files_.push_back(std::move(path));
    append_row(it->second, s.blob(2));
  }
  s.reset();
  if (rc != SQLITE_DONE) {
    clear();
    return std::unexpected(db.errmsg());
  }
  loaded_ = true;
  data_version_ = version;
  return {};
}

std::vector<std::pair<std::uint32_t, float>> VectorCache::best_per_file(const std::vector<float>& q,
                                                                          float floor) const {
  const std::size_t n = std::min(q.size(), VECTOR_DIM);
  const std::size_t blocks = (rows_ + B - 1) / B;
  std::vector<float> scores(blocks * B);
  const Kernels& k = kernels();
  // Isolated: the caller holds the connection's lock, and a thread waiting here must not pick up
  // an outside task that would ask for that lock again.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 64), [&](const auto& range) {
      for (std::size_t b = range.begin(); b < range.end(); ++b) {
        if (int8_) k.i8(q.data(), n, i8_.data() + b * VECTOR_DIM * B, scores.data() + b * B);
        else k.f32(q.data(), n, f32_.data() + b * VECTOR_DIM * B, scores.data() + b * B);
      }
    });
  });

  std::vector<float> best(files_.size(), 0.0f);
  std::vector<char> seen(files_.size(), 0);
  auto take = [&](std::uint32_t f, float s) {
    // NaN fails `s >= floor`, so a damaged row never hides a good row of its file.
    if (!(s >= floor)) return;
    if (!seen[f]) {
      seen[f] = 1;
      best[f] = s;
    } else if (s > best[f]) {
      best[f] = s;
    }
  };
  for (std::size_t r = 0; r < rows_; ++r) take(row_file_[r], scores[r]);
  for (const auto& o : odd_) take(o.file, stored_similarity(q, o.bytes, int8_));

  std::vector<std::pair<std::uint32_t, float>> out;
  for (std::uint32_t f = 0; f < files_.size(); ++f)
    if (seen[f]) out.emplace_back(f, best[f]);
  return out;
}

}  // namespace qv::index
