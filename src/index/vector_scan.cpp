#include "index/vector_scan.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <thread>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/testing.hpp"
#include "index/vector_store.hpp"

namespace qv::index {

namespace {

float load_le_float(const char* p) {
  std::uint32_t u = 0;
  for (int b = 0; b < 4; ++b) u |= std::uint32_t(static_cast<unsigned char>(p[b])) << (8 * b);
  return std::bit_cast<float>(u);
}

constexpr std::size_t B = 64;

// Each lane accumulates one row, value by value in index order: the same float32 operations as
// a plain per-row loop, so the scores are bit-identical to it (the file is built without
// contraction into fused multiply-adds, and the vector forms multiply and add separately).
// A block's value i of its 64 rows is one cache line: the copy is read as one stream in order,
// and a block's sums lie in four independent registers (eight with AVX2), so the adds of one do
// not wait on the adds of another.
void score_i8_plain(const float* q, std::size_t n, const std::int8_t* blk, float* out) {
  float acc[B] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < B; ++r) acc[r] += static_cast<float>(blk[i * B + r]) * q[i];
  for (std::size_t r = 0; r < B; ++r) out[r] = acc[r] / 127.0f;
}

void score_f32_plain(const float* q, std::size_t n, const float* blk, float* out) {
  float acc[B] = {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < B; ++r) acc[r] += q[i] * blk[i * B + r];
  for (std::size_t r = 0; r < B; ++r) out[r] = acc[r];
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void score_i8_avx2(const float* q, std::size_t n, const std::int8_t* blk, float* out) {
  constexpr std::size_t G = B / 16;  // 16 rows: two registers of 8 sums
  __m256 lo[G], hi[G];
  for (std::size_t g = 0; g < G; ++g) lo[g] = hi[g] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i * B + g * 16));
      lo[g] = _mm256_add_ps(lo[g], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), qi));
      hi[g] = _mm256_add_ps(hi[g], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_unpackhi_epi64(b, b))), qi));
    }
  }
  const __m256 d = _mm256_set1_ps(127.0f);
  for (std::size_t g = 0; g < G; ++g) {
    _mm256_storeu_ps(out + g * 16, _mm256_div_ps(lo[g], d));
    _mm256_storeu_ps(out + g * 16 + 8, _mm256_div_ps(hi[g], d));
  }
}

__attribute__((target("avx"))) void score_f32_avx(const float* q, std::size_t n, const float* blk, float* out) {
  constexpr std::size_t G = B / 8;
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(qi, _mm256_loadu_ps(blk + i * B + g * 8)));
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + g * 8, acc[g]);
}

__attribute__((target("avx512f"))) void score_i8_avx512(const float* q, std::size_t n, const std::int8_t* blk,
                                                         float* out) {
  constexpr std::size_t G = B / 16;
  __m512 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    const __m512 qi = _mm512_set1_ps(q[i]);
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i * B + g * 16));
      // The zero-masked forms with every lane set are the same instructions, without the
      // undefined source of the plain forms that the compiler warns of.
      const __m512 v = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, b));
      acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(v, qi));
    }
  }
  const __m512 d = _mm512_set1_ps(127.0f);
  for (std::size_t g = 0; g < G; ++g) _mm512_storeu_ps(out + g * 16, _mm512_div_ps(acc[g], d));
}

__attribute__((target("avx512f"))) void score_f32_avx512(const float* q, std::size_t n, const float* blk, float* out) {
  constexpr std::size_t G = B / 16;
  __m512 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; ++i) {
    const __m512 qi = _mm512_set1_ps(q[i]);
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(qi, _mm512_loadu_ps(blk + i * B + g * 16)));
  }
  for (std::size_t g = 0; g < G; ++g) _mm512_storeu_ps(out + g * 16, acc[g]);
}
#endif

template <class T>
struct Kernel {
  const char* name;
  void (*score)(const float* q, std::size_t n, const T* blk, float* out);
};

// Plain first, then each form this processor runs, the fastest last.
const std::vector<Kernel<std::int8_t>>& i8_kernels() {
  static const auto forms = [] {
    std::vector<Kernel<std::int8_t>> v{{"plain", score_i8_plain}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) v.push_back({"avx2", score_i8_avx2});
    if (__builtin_cpu_supports("avx512f")) v.push_back({"avx512f", score_i8_avx512});
#endif
    return v;
  }();
  return forms;
}

const std::vector<Kernel<float>>& f32_kernels() {
  static const auto forms = [] {
    std::vector<Kernel<float>> v{{"plain", score_f32_plain}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) v.push_back({"avx", score_f32_avx});
    if (__builtin_cpu_supports("avx512f")) v.push_back({"avx512f", score_f32_avx512});
#endif
    return v;
  }();
  return forms;
}

// Chosen on first use, not by an ifunc resolver, which would run before sanitizer run-times start.
struct Kernels {
  decltype(Kernel<std::int8_t>::score) i8 = i8_kernels().back().score;
  decltype(Kernel<float>::score) f32 = f32_kernels().back().score;
};

const Kernels& kernels() {
  static const Kernels k;
  return k;
}

// ---- storage helpers shared by the copy, the parallel load and the streaming scan ----------

// Puts one exact-length row into row r of a value-major block.
void put_row(void* blk, bool int8, std::size_t r, std::string_view bytes) {
  if (int8) {
    auto* p = static_cast<std::int8_t*>(blk);
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) p[i * B + r] = static_cast<std::int8_t>(bytes[i]);
  } else {
    auto* p = static_cast<float*>(blk);
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) p[i * B + r] = load_le_float(bytes.data() + 4 * i);
  }
}

bool exact_length(std::string_view bytes, bool int8) {
  return int8 ? bytes.size() == VECTOR_DIM : bytes.size() == VECTOR_DIM * 4;
}

std::size_t row_bytes(bool int8) { return (int8 ? VECTOR_DIM : VECTOR_DIM * 4) + 2 * sizeof(std::uint32_t); }

std::atomic<std::size_t>& cache_bytes_in_use() {
  static std::atomic<std::size_t> used{0};
  return used;
}

std::size_t default_budget() {
  if (const char* v = std::getenv("QV_VECTOR_CACHE_BUDGET")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0') return static_cast<std::size_t>(n);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  const std::size_t physical = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : std::size_t(8) << 30;
  return std::min(physical / 4, std::size_t(2) << 30);
}

std::atomic<std::size_t>& budget_value() {
  static std::atomic<std::size_t> b{default_budget()};
  return b;
}

core::Result<std::int64_t> scalar(Db& db, const std::string& sql, std::int64_t bind = 0,
                                                bool with_bind = false) {
  auto st = QV_TRY(db.cached(sql));
  Stmt& s = *st;
  if (with_bind) s.bind(1, bind);
  const int rc = s.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::string e = db.errmsg();
    s.reset();
    return std::unexpected(core::AppErrorKind::other(e));
  }
  const std::int64_t v = rc == SQLITE_ROW ? s.i64(0) : 0;
  s.reset();
  return v;
}

// The full-text table's own row count (xRowCount reads the total the table keeps; no row is
// read). The triggers that keep that table in step insert and delete one entry per chunk row,
// so between two reads it moves exactly as the chunk table's row count does.
void fts_row_count_fn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 n = 0;
  if (const int rc = api->xRowCount(fts, &n); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int64(ctx, n);
}

// None when it cannot be read: no function, no full-text table, no row to ask through.
std::optional<std::int64_t> fts_row_count(Db& db) {
  if (!register_fts5_function(db, "qv_fts_row_count", &fts_row_count_fn)) return std::nullopt;
  auto st = db.cached("SELECT qv_fts_row_count(file_chunks_fts) FROM file_chunks_fts LIMIT 1");
  if (!st) return std::nullopt;
  Stmt& s = **st;
  std::optional<std::int64_t> n;
  if (s.step() == SQLITE_ROW && s.type(0) == SQLITE_INTEGER) n = s.i64(0);
  s.reset();
  return n;
}

// A read transaction on `db`, ended on every path.
struct ReadTxn {
  Db& db;
  bool open = false;
  explicit ReadTxn(Db& d) : db(d) { open = db.exec("BEGIN").has_value(); }
  ~ReadTxn() {
    if (open) (void)db.exec("COMMIT");
  }
};

// Worker connections for the parallel reads; opened on the same file, read-only.
core::Result<Db> open_reader(Db& db) {
  const char* name = sqlite3_db_filename(db.get(), "main");
  if (name == nullptr || *name == '\0') return std::unexpected(core::AppErrorKind::other(std::string("no database file")));
  auto r = Db::open(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (r) sqlite3_busy_timeout(r->get(), 5000);
  return r;
}

std::size_t worker_count(std::uint64_t rows) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rows / 20000, 1, hw));
}

}  // namespace

std::vector<std::string> vector_kernel_names(bool int8) {
  std::vector<std::string> out;
  if (int8) for (const auto& f : i8_kernels()) out.emplace_back(f.name);
  else for (const auto& f : f32_kernels()) out.emplace_back(f.name);
  return out;
}

void score_blocks_with(const std::string& kernel, bool int8, const float* q, std::size_t n, const void* const* blocks,
                       std::size_t count, float* out) {
  auto run = [&](const auto& forms, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    for (const auto& f : forms)
      if (f.name == kernel)
        for (std::size_t b = 0; b < count; ++b) f.score(q, n, static_cast<const T*>(blocks[b]), out + b * B);
  };
  if (int8) run(i8_kernels(), static_cast<std::int8_t*>(nullptr));
  else run(f32_kernels(), static_cast<float*>(nullptr));
}

std::optional<std::string> fts_state(Db& db) {
  auto st = db.cached("SELECT id, block FROM file_chunks_fts_data WHERE id IN (1, 10) ORDER BY id");
  if (!st) return std::nullopt;
  Stmt& s = **st;
  std::string out;
  int rc, rows = 0;
  while ((rc = s.step()) == SQLITE_ROW) {
    const std::string_view b = s.blob(1);
    out += std::to_string(b.size()) + ":";
    out += b;
    ++rows;
  }
  s.reset();
  if (rc != SQLITE_DONE || rows != 2) return std::nullopt;
  return out;
}

bool begin_reading(Db& conn, const std::optional<std::string>& state) {
  return state && conn.exec("BEGIN") && fts_state(conn) == state;
}

std::vector<std::pair<std::int64_t, std::int64_t>> id_ranges(std::int64_t lo, std::int64_t hi, std::size_t n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (hi < lo) return out;
  const std::int64_t span = hi - lo + 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t a = lo + span * std::int64_t(k) / std::int64_t(n);
    const std::int64_t b = lo + span * std::int64_t(k + 1) / std::int64_t(n) - 1;
    if (b >= a) out.emplace_back(a, b);
  }
  return out;
}

static_assert(BlockStore::kBlockRows == B);

BlockStore::~BlockStore() { release(); }
BlockStore::BlockStore(BlockStore&& o) noexcept : int8_(o.int8_), slabs_(std::move(o.slabs_)) { o.slabs_.clear(); }
BlockStore& BlockStore::operator=(BlockStore&& o) noexcept {
  if (this != &o) {
    release();
    int8_ = o.int8_;
    slabs_ = std::move(o.slabs_);
    o.slabs_.clear();
  }
  return *this;
}

void BlockStore::release() {
  for (void* p : slabs_) ::munmap(p, kSlabBytes);
  slabs_.clear();
}

std::size_t BlockStore::slab_rows() const { return kSlabBytes / (VECTOR_DIM * B * (int8_ ? 1 : 4)) * B; }

void BlockStore::reserve_slot(std::size_t slot, bool huge) {
  while (slot >= slots()) {
    // A fresh anonymous mapping reads as zeros; a mapping of a multiple of 2 MiB is placed on a
    // huge page boundary, and huge pages come on the first touch. Small pages (a refresh taking
    // in new rows) are mapped in at once: one call instead of a fault for every 4 KiB written,
    // for a slab that new rows fill over the next few thousand taken in.
    void* p = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (huge ? 0 : MAP_POPULATE), -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) (void)::madvise(p, kSlabBytes, MADV_HUGEPAGE);
#endif
    slabs_.push_back(p);
  }
}

const void* BlockStore::block(std::size_t b) const {
  const std::size_t per_slab = slab_rows() / B;
  const std::size_t block_bytes = VECTOR_DIM * B * (int8_ ? 1 : 4);
  return static_cast<const char*>(slabs_[b / per_slab]) + (b % per_slab) * block_bytes;
}

void BlockStore::put(std::size_t slot, std::string_view bytes) {
  put_row(const_cast<void*>(block(slot / B)), int8_, slot % B, bytes);
}

void BlockStore::copy_row(std::size_t to, const BlockStore& from, std::size_t slot) {
  const std::size_t r = slot % B, tr = to % B;
  if (int8_) {
    const auto* src = static_cast<const std::int8_t*>(from.block(slot / B));
    auto* dst = static_cast<std::int8_t*>(const_cast<void*>(block(to / B)));
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) dst[i * B + tr] = src[i * B + r];
  } else {
    const auto* src = static_cast<const float*>(from.block(slot / B));
    auto* dst = static_cast<float*>(const_cast<void*>(block(to / B)));
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) dst[i * B + tr] = src[i * B + r];
  }
}

std::string BlockStore::row(std::size_t slot) const {
  const std::size_t r = slot % B;
  std::string bytes;
  if (int8_) {
    const auto* src = static_cast<const std::int8_t*>(block(slot / B));
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) bytes.push_back(static_cast<char>(src[i * B + r]));
  } else {
    const auto* src = static_cast<const float*>(block(slot / B));
    for (std::size_t i = 0; i < VECTOR_DIM; ++i) {
      const auto u = std::bit_cast<std::uint32_t>(src[i * B + r]);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
  }
  return bytes;
}

void BlockStore::append(BlockStore&& o) {
  slabs_.insert(slabs_.end(), o.slabs_.begin(), o.slabs_.end());
  o.slabs_.clear();
}

std::size_t vector_cache_budget() { return budget_value().load(); }
void set_vector_cache_budget(std::size_t bytes) { budget_value().store(bytes); }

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

// The rows one worker of the parallel load read, in id order: whole blocks of its own.
struct VectorCache::Segment {
  std::vector<std::string> paths;
  BlockStore store;
  std::vector<std::uint32_t> row_file;  // local file of each block row
  std::vector<OddRow> odd;              // file is local
  std::vector<std::uint32_t> other;     // local file of each row without a vector
  std::string error;

  void read(Db& db, std::int64_t lo, std::int64_t hi, bool int8) {
    store = BlockStore(int8);
    const bool huge = static_cast<std::size_t>(hi - lo + 1) >= store.slab_rows();
    auto st = db.prepare(
        "SELECT id, file_path, chunk_index, CASE WHEN chunk_index >= 0 THEN vector END FROM file_chunks "
        "WHERE id >= ?1 AND id <= ?2");
    if (!st) {
      error = st.error().message;
      return;
    }
    st->bind(1, lo);
    st->bind(2, hi);
    std::string last;
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) {
      if (st->type(1) != SQLITE_TEXT) {
        error = "invalid column type for file_path";
        return;
      }
      const std::string_view path = st->text(1);
      if (paths.empty() || path != last) {
        last.assign(path);
        paths.emplace_back(path);
      }
      const auto file = static_cast<std::uint32_t>(paths.size() - 1);
      if (st->i64(2) < 0) {
        other.push_back(file);
        continue;
      }
      const std::string_view bytes = st->blob(3);
      if (!exact_length(bytes, int8)) {
        odd.push_back({file, st->i64(0), std::string(bytes)});
        continue;
      }
      store.reserve_slot(row_file.size(), huge);
      store.put(row_file.size(), bytes);
      row_file.push_back(file);
    }
    if (rc != SQLITE_DONE) error = db.errmsg();
  }
};

VectorCache::~VectorCache() { clear(); }

void VectorCache::clear() {
  loaded_ = false;
  streaming_ = false;
  files_.clear();
  ids_.clear();
  store_ = BlockStore(int8_);
  row_file_.clear();
  row_file_.shrink_to_fit();
  best_ = {};
  free_.clear();
  live_ = 0;
  file_bytes_ = 0;
  odd_.clear();
  total_rows_ = 0;
  fts_rows_.reset();
  cache_bytes_in_use() -= accounted_;
  accounted_ = 0;
}

std::size_t VectorCache::file_bytes(const FileRows& f) {
  return sizeof(f) + f.path.capacity() + f.slots.capacity() * 4 + 2 * f.path.size() + 32;
}

// Not a walk over the files: a refresh after a commit of a few files would spend more on it than
// on taking in their rows.
std::size_t VectorCache::memory_bytes() const {
  std::size_t n = store_.bytes() + (row_file_.capacity() + free_.capacity() + best_.capacity()) * 4 + file_bytes_;
  for (auto& o : odd_) n += sizeof(o) + o.bytes.capacity();
  return n;
}

void VectorCache::account() {
  const std::size_t now = memory_bytes();
  cache_bytes_in_use() += now;
  cache_bytes_in_use() -= accounted_;
  accounted_ = now;
}

std::uint32_t VectorCache::file_id(std::string_view path) {
  auto [it, fresh] = ids_.try_emplace(std::string(path), static_cast<std::uint32_t>(files_.size()));
  if (fresh) {
    files_.push_back(FileRows{std::string(path), {}, 0, 0});
    file_bytes_ += file_bytes(files_.back());
  }
  return it->second;
}

void VectorCache::add_row(std::uint32_t file, std::int64_t id, std::int64_t chunk_index, std::string_view bytes) {
  ++total_rows_;
  FileRows& f = files_[file];
  if (chunk_index < 0) {
    ++f.other;
    return;
  }
  if (!exact_length(bytes, int8_)) {
    odd_.push_back({file, id, std::string(bytes)});
    ++f.odd;
    return;
  }
  std::size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = row_file_.size();
    row_file_.push_back(kDead);
    // Small pages: asking for a huge page makes the first write wait while the kernel compacts
    // memory for it, which a refresh must not do (compact() packs into huge pages again).
    store_.reserve_slot(slot, false);
  }
  store_.put(slot, bytes);
  row_file_[slot] = file;
  const std::size_t capacity = f.slots.capacity();
  f.slots.push_back(static_cast<std::uint32_t>(slot));
  file_bytes_ += (f.slots.capacity() - capacity) * sizeof(std::uint32_t);
  ++live_;
}

void VectorCache::drop_file_rows(std::uint32_t file) {
  FileRows& f = files_[file];
  for (std::uint32_t s : f.slots) {
    row_file_[s] = kDead;
    free_.push_back(s);
  }
  live_ -= f.slots.size();
  total_rows_ -= f.slots.size() + f.other + f.odd;
  if (f.odd) std::erase_if(odd_, [&](const OddRow& o) { return o.file == file; });
  f.slots.clear();
  f.other = f.odd = 0;
}

// Packs the live rows together again once a quarter of the slots lie free.
void VectorCache::compact() {
  if (free_.size() < 4096 || free_.size() * 4 < row_file_.size()) return;
  BlockStore store(int8_);
  const bool huge = live_ >= store.slab_rows();
  std::vector<std::uint32_t> row_file;
  row_file.reserve(live_);
  for (std::uint32_t fid = 0; fid < files_.size(); ++fid) {
    for (std::uint32_t& s : files_[fid].slots) {
      const std::size_t to = row_file.size();
      store.reserve_slot(to, huge);
      store.copy_row(to, store_, s);
      row_file.push_back(fid);
      s = static_cast<std::uint32_t>(to);
    }
  }
  store_ = std::move(store);
  row_file_ = std::move(row_file);
  free_.clear();
  free_.shrink_to_fit();
}

DbResult VectorCache::full_load(Db& db, bool use_int8) {
  clear();
  int8_ = use_int8;
  store_ = BlockStore(int8_);
  ReadTxn txn(db);
  if (!txn.open) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  auto version = scalar(db, "PRAGMA data_version");
  auto hi = scalar(db, "SELECT coalesce(max(id), 0) FROM file_chunks");
  auto lo = scalar(db, "SELECT coalesce(min(id), 1) FROM file_chunks");
  auto meta = scalar(db, "SELECT coalesce(max(rowid), 0) FROM file_meta");
  auto count = scalar(db, "SELECT count(*) FROM file_chunks");
  for (auto* r : {&version, &hi, &lo, &meta, &count})
    if (!*r) return std::unexpected(r->error());
  data_version_ = *version;
  max_chunk_id_ = *hi;
  max_meta_rowid_ = *meta;
  fts_rows_ = fts_row_count(db);
  loaded_ = true;
  ++stats_.full_loads;

  // An index whose vectors would take the copy past the budget is scanned from the database.
  const std::size_t estimate = static_cast<std::size_t>(*count) * row_bytes(int8_);
  if (estimate + cache_bytes_in_use().load() > vector_cache_budget()) {
    streaming_ = true;
    return {};
  }

  // Each worker reads one id range on a connection of its own, in the state this transaction
  // reads. When one cannot (a commit came between), the copy is read here alone: rows of one
  // file in two states would make it hold a rewritten file twice, or not at all.
  auto ranges = id_ranges(*lo, *hi, worker_count(static_cast<std::uint64_t>(*count)));
  std::vector<Segment> segs(ranges.size());
  if (ranges.size() > 1) {
    const auto state = fts_state(db);
    if (range_split_hook) range_split_hook();
    std::atomic<bool> stale{!state};
    if (!stale) {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t(0), ranges.size(), [&](std::size_t k) {
          if (stale) return;
          auto reader = open_reader(db);
          if (!reader) {
            segs[k].error = reader.error().message;
            return;
          }
          const bool same = begin_reading(*reader, state);
          if (same) segs[k].read(*reader, ranges[k].first, ranges[k].second, int8_);
          else stale = true;
          (void)reader->exec("COMMIT");
        });
      });
    }
    if (stale) {
      ranges = id_ranges(*lo, *hi, 1);
      segs = std::vector<Segment>(ranges.size());
    }
  }
  if (ranges.size() == 1) segs[0].read(db, ranges[0].first, ranges[0].second, int8_);
  for (auto& s : segs) {
    if (!s.error.empty()) {
      const std::string e = s.error;
      clear();
      return std::unexpected(core::AppErrorKind::other(e));
    }
  }
  // Each segment's slabs are appended as they are; the unused slots between one segment's last
  // row and the next segment's first slab stay free.
  std::size_t paths = 0, capacity = 0;
  for (const auto& s : segs) paths += s.paths.size(), capacity += s.store.slots();
  // Room for the rows and files of later updates, so that growing never copies the whole list.
  ids_.reserve(2 * paths);
  row_file_.reserve(capacity + capacity / 2);
  for (auto& s : segs) {
    std::vector<std::uint32_t> gid(s.paths.size()), rows(s.paths.size(), 0);
    for (std::uint32_t f : s.row_file) ++rows[f];
    for (std::size_t k = 0; k < s.paths.size(); ++k) {
      gid[k] = file_id(s.paths[k]);
      auto& slots = files_[gid[k]].slots;
      slots.reserve(slots.size() + rows[k]);
    }
    const std::size_t base = store_.slots();
    for (std::size_t r = row_file_.size(); r < base; ++r) free_.push_back(static_cast<std::uint32_t>(r));
    row_file_.resize(base, kDead);
    store_.append(std::move(s.store));
    const std::size_t slots = (s.row_file.size() + B - 1) / B * B;
    row_file_.resize(base + slots, kDead);
    for (std::size_t r = 0; r < s.row_file.size(); ++r) {
      const std::uint32_t g = gid[s.row_file[r]];
      row_file_[base + r] = g;
      files_[g].slots.push_back(static_cast<std::uint32_t>(base + r));
    }
    for (std::size_t r = s.row_file.size(); r < slots; ++r) free_.push_back(static_cast<std::uint32_t>(base + r));
    live_ += s.row_file.size();
    for (auto& o : s.odd) {
      o.file = gid[o.file];
      ++files_[o.file].odd;
      odd_.push_back(std::move(o));
    }
    for (std::uint32_t f : s.other) ++files_[gid[f]].other;
    total_rows_ += s.row_file.size() + s.odd.size() + s.other.size();
    s = Segment{};
  }
  file_bytes_ = 0;
  for (const auto& f : files_) file_bytes_ += file_bytes(f);
  account();
  return {};
}

core::Result<bool> VectorCache::update(Db& read_conn, Db* warm, std::int64_t version_seen) {
  // A connection's data version tells only of other connections' commits, so the one kept is
  // always the read connection's. Reading through the warm connection, the version the read
  // connection showed before that connection's snapshot began is kept: a commit landing in
  // between is then taken in now and merely announced again next time, never missed.
  Db& db = warm ? *warm : read_conn;
  ReadTxn txn(db);
  if (!txn.open) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  auto version = warm ? core::Result<std::int64_t>(version_seen) : scalar(db, "PRAGMA data_version");
  auto hi = scalar(db, "SELECT coalesce(max(id), 0) FROM file_chunks");
  auto meta = scalar(db, "SELECT coalesce(max(rowid), 0) FROM file_meta");
  for (auto* r : {&version, &hi, &meta})
    if (!*r) return std::unexpected(r->error());

  const std::uint64_t rows_before = total_rows_;
  // Files written since the load: new chunk rows (ids only grow) or a new file_meta row (every
  // writer replaces a file's row when it rewrites or empties the file). The new rows are read
  // once, with their vectors; a file whose older rows all went with the rewrite (what the writer
  // does) takes them as they are, any other is read again whole. Since ids only grow, a row of a
  // file at or below the largest id taken in was there at the last load or update, when the copy
  // held every row: a file the copy holds no row of takes its new rows as they are read.
  struct NewRows {
    bool taken = false;
    std::uint32_t file = 0;
    std::vector<std::int64_t> id, chunk_index;
    std::vector<std::string> bytes;
  };
  auto holds_rows = [&](const std::string& path) {
    const auto it = ids_.find(path);
    if (it == ids_.end()) return false;
    const FileRows& f = files_[it->second];
    return !f.slots.empty() || f.other != 0 || f.odd != 0;
  };
  // Past a quarter of the files a reload in parallel is the cheaper road.
  const std::size_t most = std::max<std::size_t>(256, files_.size() / 4);
  std::vector<std::string> touched;
  std::unordered_map<std::string, NewRows> fresh_rows;
  {
    auto st = QV_TRY(db.cached("SELECT id, file_path, chunk_index, vector FROM file_chunks WHERE id > ?1"));
    Stmt& s = *st;
    s.bind(1, max_chunk_id_);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (s.type(1) != SQLITE_TEXT) continue;
      auto [it, first] = fresh_rows.try_emplace(std::string(s.text(1)));
      NewRows& rows = it->second;
      if (first) {
        if (touched.size() >= most) return false;
        touched.push_back(it->first);
        rows.taken = !holds_rows(it->first);
        if (rows.taken) rows.file = file_id(it->first);
      }
      if (rows.taken) {
        add_row(rows.file, s.i64(0), s.i64(2), s.blob(3));
        continue;
      }
      rows.id.push_back(s.i64(0));
      rows.chunk_index.push_back(s.i64(2));
      rows.bytes.emplace_back(s.blob(3));
    }
    s.reset();
    if (rc != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
    auto meta_st = QV_TRY(db.cached("SELECT file_path FROM file_meta WHERE rowid > ?1"));
    Stmt& m = *meta_st;
    m.bind(1, max_meta_rowid_);
    while ((rc = m.step()) == SQLITE_ROW) {
      if (m.type(0) != SQLITE_TEXT) continue;
      if (fresh_rows.try_emplace(std::string(m.text(0))).second) touched.emplace_back(m.text(0));
    }
    m.reset();
    if (rc != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  }
  if (touched.size() > most) return false;

  auto reread = [&](const std::string& path) -> DbResult {
    const std::uint32_t f = file_id(path);
    drop_file_rows(f);
    auto st = QV_TRY(db.cached("SELECT id, chunk_index, vector FROM file_chunks WHERE file_path = ?1"));
    Stmt& s = *st;
    s.bind(1, std::string_view(path));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) add_row(f, s.i64(0), s.i64(1), s.blob(2));
    s.reset();
    if (rc != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
    return {};
  };
  for (const auto& p : touched) {
    NewRows& rows = fresh_rows[p];
    if (rows.taken) continue;
    if (!rows.id.empty()) {
      // Only the path index is read: whether any row from before the load is left.
      auto st = QV_TRY(db.cached("SELECT EXISTS (SELECT 1 FROM file_chunks WHERE file_path = ?1 AND id <= ?2)"));
      Stmt& s = *st;
      s.bind(1, std::string_view(p));
      s.bind(2, max_chunk_id_);
      const int rc = s.step();
      const bool any_older = rc == SQLITE_ROW && s.i64(0) != 0;
      const std::string error = rc == SQLITE_ROW ? std::string() : db.errmsg();
      s.reset();
      if (rc != SQLITE_ROW) return std::unexpected(core::AppErrorKind::other(error));
      if (!any_older) {
        const std::uint32_t f = file_id(p);
        drop_file_rows(f);
        for (std::size_t i = 0; i < rows.id.size(); ++i) add_row(f, rows.id[i], rows.chunk_index[i], rows.bytes[i]);
        rows = NewRows{};
        continue;
      }
    }
    QV_TRY(reread(p));
  }

  // Rows of other files can only have gone. The full-text table's count moved by what the chunk
  // table's did, so when it moved by exactly what the files read above did, no other row went;
  // that costs no page of either table. Otherwise the count proves it (one pass over the
  // smallest index) and, when it differs, the per-file counts (read from the path index, no row
  // bodies) name the files that lost rows.
  const auto fts_now = fts_row_count(db);
  const bool settled = fts_now && fts_rows_ &&
                       static_cast<std::int64_t>(total_rows_) - static_cast<std::int64_t>(rows_before) ==
                           *fts_now - *fts_rows_;
  std::int64_t count = static_cast<std::int64_t>(total_rows_);
  if (!settled) count = QV_TRY(scalar(db, "SELECT count(*) FROM file_chunks"));
  if (static_cast<std::uint64_t>(count) != total_rows_) {
    auto st = QV_TRY(db.prepare("SELECT file_path, count(*) FROM file_chunks GROUP BY file_path"));
    std::vector<char> present(files_.size(), 0);
    std::vector<std::string> changed;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (st.type(0) != SQLITE_TEXT) return false;
      auto it = ids_.find(std::string(st.text(0)));
      if (it == ids_.end()) return false;  // a file no commit marked: cannot tell how it came
      present[it->second] = 1;
      const FileRows& f = files_[it->second];
      if (static_cast<std::uint64_t>(st.i64(1)) != f.slots.size() + f.other + f.odd)
        changed.emplace_back(st.text(0));
    }
    if (rc != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
    for (std::uint32_t f = 0; f < present.size(); ++f)
      if (!present[f]) drop_file_rows(f);
    for (const auto& p : changed)
      QV_TRY(reread(p));
    if (static_cast<std::uint64_t>(count) != total_rows_) return false;
  }
  fts_rows_ = fts_now;
  data_version_ = *version;
  max_chunk_id_ = std::max(max_chunk_id_, *hi);
  max_meta_rowid_ = std::max(max_meta_rowid_, *meta);
  ++stats_.updates;
  compact();
  account();
  return true;
}

DbResult VectorCache::refresh(Db& db, bool use_int8, Db* warm) {
  auto version = QV_TRY(scalar(db, "PRAGMA data_version"));
  if (loaded_ && version == data_version_ && use_int8 == int8_) return {};
  if (!loaded_ || streaming_ || use_int8 != int8_) return full_load(db, use_int8);
  // Inside a transaction the warm connection would show rows that are not committed.
  if (warm && sqlite3_get_autocommit(warm->get()) == 0) warm = nullptr;
  auto r = update(db, warm, version);
  if (!r) {
    clear();
    return std::unexpected(r.error());
  }
  // Grown past the budget, or unable to tell what changed: start again from the database.
  if (!*r || cache_bytes_in_use().load() > vector_cache_budget()) return full_load(db, use_int8);
  return {};
}

void VectorCache::take_in_commit(Db& read_conn, bool use_int8, Db& warm) {
  if (!loaded_ || streaming_ || use_int8 != int8_ || sqlite3_get_autocommit(warm.get()) == 0) return;
  auto version = scalar(read_conn, "PRAGMA data_version");
  if (!version || *version == data_version_) return;
  auto r = update(read_conn, &warm, *version);
  if (!r || !*r || cache_bytes_in_use().load() > vector_cache_budget()) clear();
}

namespace {

// Resizes with room to spare, so a list that grows a little at a time is not copied (and its
// memory not faulted in afresh) every time.
template <class T>
void grow_to(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) v.reserve(n + n / 2);
  v.resize(n);
}

// A similarity as a key whose unsigned order is the order of the numbers; no number maps to 0
// (only a NaN would), which stands for "none".
inline std::uint32_t order_key(float s) {
  const auto u = std::bit_cast<std::uint32_t>(s);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float from_order_key(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// Raises `slot` to `key`: tasks scoring side by side meet on a file whose rows they share.
inline void raise_to(std::uint32_t& slot, std::uint32_t key) {
  std::atomic_ref<std::uint32_t> a(slot);
  std::uint32_t now = a.load(std::memory_order_relaxed);
  while (key > now && !a.compare_exchange_weak(now, key, std::memory_order_relaxed)) {
  }
}

// The best of each file over the rows one task scores. A file's rows mostly lie one after
// another, so its shared slot is raised once per run of them, not once per row. NaN fails
// `s >= floor`, so a damaged row never hides a good row of its file.
struct BestRuns {
  static constexpr std::uint32_t kNoFile = 0xFFFFFFFFu;
  std::vector<std::uint32_t>& best;
  float floor;
  std::uint32_t file = kNoFile, key = 0;

  void take(std::uint32_t f, float s) {
    if (!(s >= floor)) return;
    const std::uint32_t k = order_key(s);
    if (f != file) {
      flush();
      file = f;
      key = k;
    } else if (k > key) {
      key = k;
    }
  }
  void flush() {
    if (key == 0) return;
    raise_to(best[file], key);
    key = 0;
  }
};

// Of each file's best (by file number), those within `window` of the greatest, and of those the
// `keep` first by similarity, then path. A path is looked at only for a tie and copied only for
// a file kept: each look is a read of memory the scan has long pushed out of the caches.
template <class PathOf>
BestPerFile keep_best(std::vector<std::pair<std::uint32_t, float>>& files, const PathOf& path_of,
                      std::optional<float> window, std::size_t keep) {
  if (window && !files.empty()) {
    float top = files.front().second;
    for (const auto& f : files) top = std::max(top, f.second);
    const float cut = top - *window;
    std::erase_if(files, [&](const auto& f) { return !(f.second >= cut); });
  }
  if (files.size() > keep) {
    std::nth_element(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(keep), files.end(),
                     [&](const auto& a, const auto& b) {
                       return a.second != b.second ? a.second > b.second : path_of(a.first) < path_of(b.first);
                     });
    files.resize(keep);
  }
  BestPerFile out;
  out.reserve(files.size());
  for (const auto& [f, s] : files) out.emplace_back(path_of(f), s);
  return out;
}

}  // namespace

core::Result<BestPerFile> VectorCache::best_per_file(Db& db, const std::vector<float>& q, float floor,
                                                     std::optional<float> window, std::size_t keep) const {
  const std::size_t n = std::min(q.size(), VECTOR_DIM);
  const Kernels& k = kernels();
  if (!streaming_) {
    const std::size_t rows = row_file_.size();
    const std::size_t blocks = (rows + B - 1) / B;
    // Kept from the last search: memory fresh from the system costs a page fault per page on
    // first touch, which would make every search after the copy grew pay again.
    std::vector<std::uint32_t>& best = best_;
    grow_to(best, files_.size());
    std::fill(best.begin(), best.end(), 0u);
    // Isolated: the caller holds the connection's lock, and a thread waiting here must not pick
    // up an outside task that would ask for that lock again.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 16), [&](const auto& range) {
        BestRuns runs{best, floor};
        float scores[B];
        for (std::size_t b = range.begin(); b < range.end(); ++b) {
          const void* blk = store_.block(b);
          if (int8_) k.i8(q.data(), n, static_cast<const std::int8_t*>(blk), scores);
          else k.f32(q.data(), n, static_cast<const float*>(blk), scores);
          const std::uint32_t* file = row_file_.data() + b * B;
          const std::size_t end = std::min(B, rows - b * B);
          for (std::size_t r = 0; r < end; ++r)
            if (file[r] != kDead) runs.take(file[r], scores[r]);
        }
        runs.flush();
      });
    });
    BestRuns odd{best, floor};
    for (const auto& o : odd_) odd.take(o.file, stored_similarity(q, o.bytes, int8_));
    odd.flush();
    std::vector<std::pair<std::uint32_t, float>> found;
    for (std::uint32_t f = 0; f < files_.size(); ++f)
      if (best[f] != 0) found.emplace_back(f, from_order_key(best[f]));
    return keep_best(found, [this](std::uint32_t f) -> const std::string& { return files_[f].path; }, window, keep);
  }

  // Streaming: id ranges scanned side by side, each on its own connection in the state this
  // transaction reads, a block of rows at a time through the same kernels; memory holds one
  // block per worker and the files above the floor. When a range cannot read that state (a
  // commit came between), the whole span is scanned here alone.
  ReadTxn txn(db);
  const std::int64_t lo = QV_TRY(scalar(db, "SELECT coalesce(min(id), 1) FROM file_chunks"));
  const std::int64_t hi = QV_TRY(scalar(db, "SELECT coalesce(max(id), 0) FROM file_chunks"));
  const std::int64_t count = hi - lo + 1;
  auto ranges = id_ranges(lo, hi, worker_count(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0))));
  std::optional<std::string> state;
  if (ranges.size() > 1) {
    state = fts_state(db);
    if (range_split_hook) range_split_hook();
    if (!state) ranges = id_ranges(lo, hi, 1);
  }
  std::vector<std::unordered_map<std::string, float>> found(ranges.size());
  std::vector<std::string> errors(ranges.size());
  std::atomic<bool> stale{false};
  const bool int8 = int8_;
  // One range's scan on `conn`, already reading the scan's state.
  auto scan = [&](Db& conn, std::size_t w) {
    auto st = conn.prepare(
        "SELECT file_path, vector FROM file_chunks WHERE id >= ?1 AND id <= ?2 AND chunk_index >= 0");
    if (!st) {
      errors[w] = st.error().message;
      return;
    }
    st->bind(1, ranges[w].first);
    st->bind(2, ranges[w].second);
    std::vector<std::int8_t> bi8;
    std::vector<float> bf32, scores(B);
    std::string paths[B];
    std::size_t rows = 0;
    auto& mine = found[w];
    auto take = [&](const std::string& path, float s) {
      if (!(s >= floor)) return;
      auto [it, fresh] = mine.try_emplace(path, s);
      if (!fresh && s > it->second) it->second = s;
    };
    auto flush = [&] {
      if (rows == 0) return;
      if (int8) k.i8(q.data(), n, bi8.data(), scores.data());
      else k.f32(q.data(), n, bf32.data(), scores.data());
      for (std::size_t r = 0; r < rows; ++r) take(paths[r], scores[r]);
      rows = 0;
    };
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) {
      if (st->type(0) != SQLITE_TEXT) {
        errors[w] = "invalid column type for file_path";
        return;
      }
      const std::string_view bytes = st->blob(1);
      if (!exact_length(bytes, int8)) {
        take(std::string(st->text(0)), stored_similarity(q, bytes, int8));
        continue;
      }
      if (rows == 0) {  // a fresh block: rows past the ones filled score zero and are ignored
        if (int8) bi8.assign(VECTOR_DIM * B, 0);
        else bf32.assign(VECTOR_DIM * B, 0.0f);
      }
      put_row(int8 ? static_cast<void*>(bi8.data()) : static_cast<void*>(bf32.data()), int8, rows, bytes);
      paths[rows].assign(st->text(0));
      if (++rows == B) flush();
    }
    if (rc != SQLITE_DONE) {
      errors[w] = conn.errmsg();
      return;
    }
    flush();
  };
  if (ranges.size() == 1) {
    scan(db, 0);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t(0), ranges.size(), [&](std::size_t w) {
        if (stale) return;
        auto reader = open_reader(db);
        if (!reader) {
          errors[w] = reader.error().message;
          return;
        }
        if (begin_reading(*reader, state)) scan(*reader, w);
        else stale = true;
        (void)reader->exec("COMMIT");
      });
    });
    if (stale) {
      ranges = id_ranges(lo, hi, 1);
      found.assign(1, {});
      errors.assign(1, {});
      scan(db, 0);
    }
  }
  for (const auto& e : errors)
    if (!e.empty()) return std::unexpected(core::AppErrorKind::other(e));
  std::unordered_map<std::string, float> merged;
  for (auto& m : found) {
    for (auto& [path, s] : m) {
      auto [it, fresh] = merged.try_emplace(path, s);
      if (!fresh && s > it->second) it->second = s;
    }
  }
  std::vector<const std::string*> paths;
  std::vector<std::pair<std::uint32_t, float>> files;
  paths.reserve(merged.size());
  files.reserve(merged.size());
  for (const auto& [path, s] : merged) {
    files.emplace_back(static_cast<std::uint32_t>(paths.size()), s);
    paths.push_back(&path);
  }
  return keep_best(files, [&](std::uint32_t f) -> const std::string& { return *paths[f]; }, window, keep);
}

std::vector<std::pair<std::string, std::vector<std::string>>> VectorCache::snapshot() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (std::uint32_t fid = 0; fid < files_.size(); ++fid) {
    const FileRows& f = files_[fid];
    if (f.slots.empty() && f.odd == 0 && f.other == 0) continue;
    std::vector<std::string> rows;
    for (std::uint32_t s : f.slots) rows.push_back(store_.row(s));
    for (const auto& o : odd_)
      if (o.file == fid) rows.push_back(o.bytes);
    for (std::uint32_t k = 0; k < f.other; ++k) rows.emplace_back("<no vector>");
    std::sort(rows.begin(), rows.end());
    out.emplace_back(f.path, std::move(rows));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::index
