#include "index/index_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json_store.hpp"
#include "index/index_maintenance.hpp"
#include "index/model_files.hpp"
#include "index/index_state.hpp"
#include "index/index_write.hpp"
#include "index/unicode_text.hpp"
#include "core/events.hpp"
#include "core/lifetime.hpp"
#include "scan/walker.hpp"
#include "text/text.hpp"
#include "core/file_read.hpp"

namespace qv::index {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kSkipFolders[] = {
    "node_modules", ".git", ".svn", ".hg", ".cargo", ".rustup", "dist", "build", "out", "target",
    ".next", ".nuxt", ".cache", "__pycache__", ".venv", "venv", ".env", "env", ".tox", ".mypy_cache",
    ".pytest_cache", "vendor", "Pods", ".gradle", ".idea", ".vscode", ".DS_Store", "DerivedData", ".swiftpm"};

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::optional<struct stat> stat_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t size_or_unknown(const std::filesystem::path& p) {
  auto st = stat_follow(p);
  return st ? static_cast<std::uint64_t>(st->st_size) : kUnknownSize;
}

std::int64_t mtime_or_zero(const std::filesystem::path& p) {
  auto st = stat_follow(p);
  return st ? static_cast<std::int64_t>(core::unix_seconds_or_zero(st->st_mtim.tv_sec)) : 0;
}

bool in_skipped_folder(const std::filesystem::path& path) {
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    for (auto skip : kSkipFolders)
      if (name == skip) return true;
  }
  return false;
}

std::optional<std::int64_t> now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// Builds that run; the count lets tests wait until every build thread has let go of its state.
struct BuildCounter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
BuildCounter& builds() {
  static auto* c = new BuildCounter;  // never destroyed: build threads may outlive static teardown
  return *c;
}

struct Totals {
  std::uint64_t files = 0, chunks = 0, errors = 0;
};

// Passes a build's events on and notes whether its final event went out.
class FinalEventWatch final : public core::EventSink {
 public:
  explicit FinalEventWatch(core::EventSink& inner) : inner_(inner) {}
  void emit_raw(std::string_view event, std::string payload_json) noexcept override {
    if (event == "index-progress" && payload_json.find("\"finished\":true") != std::string::npos)
      final_sent_.store(true, std::memory_order_relaxed);
    inner_.emit_raw(event, std::move(payload_json));
  }
  bool final_sent() const { return final_sent_.load(std::memory_order_relaxed); }

 private:
  core::EventSink& inner_;
  std::atomic<bool> final_sent_{false};
};

struct BuildContext {
  core::EventSink& events;
  IndexHandle index;
  IndexLog& log;
  Clock::time_point start;
  double embed_secs = 0;
  double write_secs = 0;
};

IndexProgress progress(std::string phase, std::uint64_t processed, std::uint64_t total, const Totals& t,
                       double elapsed, bool finished = false) {
  return {processed, total, t.files, t.chunks, t.errors, elapsed, 0.0, std::move(phase), finished};
}

// ---- scan -------------------------------------------------------------------------------

std::vector<std::string> scan_index_root(const std::string& root, std::atomic<std::uint64_t>& visited,
                                         core::EventSink& events, Clock::time_point scan_start, IndexLog& log) {
  std::vector<std::string> out;
  scan::Walker walker(root, {});
  for (;;) {
    if (core::shutdown_requested()) break;
    auto step = walker.next();
    if (step == scan::Walker::Step::End) break;
    if (step == scan::Walker::Step::Error) continue;
    const auto& e = walker.entry();
    if (e.is_dir() || e.is_link()) continue;
    const std::uint64_t n = ++visited;
    if (n % 2000 == 0) {
      emit_index_progress(events, progress("scan", n, 0, {}, secs_since(scan_start)));
      if (n % 20000 == 0) log.line(fmt::format("Scan progress: {} files visited", n));
    }
    // FIFOs, sockets and devices are counted but never read: opening one could block the build.
    if (!e.is_file()) continue;
    auto st = e.stat(false);
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : kUnknownSize;
    // The build's own log is a ".log" file too; indexing it would put the index's diagnostics
    // into search results and make every build re-embed it.
    if (e.name() == kIndexLogName) continue;
    const std::filesystem::path p(std::string(e.path()));
    if (is_index_text_file(p, size) || is_pdf_candidate(p, size) || is_office_candidate(p, size))
      out.emplace_back(e.path());
  }
  return out;
}

// ---- metadata stage ----------------------------------------------------------------------

struct PdfMetaFile {
  std::string path;
  text::PdfMeta meta;
};

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> store_metadata_batch(
    VectorIndex& index, const std::vector<PdfMetaFile>& records) {
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  auto now = now_seconds();
  if (!now) return std::unexpected(std::string("system clock is before 1970"));

  std::unordered_map<std::string, std::int64_t> stored;
  {
    auto st = db.prepare("SELECT file_path, content_hash, modified_at FROM file_meta");
    if (!st) return std::unexpected(st.error());
    while (st->step() == SQLITE_ROW)
      if (st->type(0) == SQLITE_TEXT && st->type(1) == SQLITE_TEXT && st->type(2) == SQLITE_INTEGER)
        stored[std::string(st->text(0))] = st->i64(2);
  }

  struct Row {
    std::string path, hash, text, preview;
    std::int64_t modified_at, size;
  };
  std::vector<Row> rows;
  for (const auto& r : records) {
    auto st = stat_follow(r.path);
    if (!st) continue;
    const std::string p = path_text(r.path);
    const auto mod = static_cast<std::int64_t>(core::unix_seconds_or_zero(st->st_mtim.tv_sec));
    if (auto it = stored.find(p); it != stored.end() && it->second == mod) continue;
    auto text = text::pdf_meta_text(r.meta);
    if (!text) continue;
    auto size_now = stat_follow(r.path);
    rows.push_back({p, core::sha256_hex(*text), *text, first_chars(*text, 200), mod,
                    size_now ? static_cast<std::int64_t>(size_now->st_size) : 0});
  }
  if (rows.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};

  auto fail = [&](std::string e) -> std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  const std::string zero(index.use_int8 ? VECTOR_DIM : VECTOR_DIM * 4, '\0');
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  std::uint64_t n = 0;
  for (const auto& row : rows) {
    if (auto del = db.cached("DELETE FROM file_chunks WHERE file_path = ?1")) {
      (*del)->bind(1, row.path);
      (void)(*del)->step();
      (*del)->reset();
    }
    auto meta = db.cached(
        "INSERT OR REPLACE INTO file_meta (file_path, content_hash, modified_at, stage) VALUES (?1, ?2, ?3, 'metadata')");
    if (!meta) return fail(meta.error());
    (*meta)->bind(1, row.path);
    (*meta)->bind(2, row.hash);
    (*meta)->bind(3, row.modified_at);
    int rc = (*meta)->step();
    (*meta)->reset();
    if (rc != SQLITE_DONE) return fail(db.errmsg());
    auto chunk = db.cached(
        "INSERT OR REPLACE INTO file_chunks\n"
        "                 (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
        "file_type, content_preview, chunk_text)\n"
        "                 VALUES (?1, -1, ?2, ?3, ?4, ?5, ?6, 'pdf', ?7, ?8)");
    if (!chunk) return fail(chunk.error());
    Stmt& s = **chunk;
    s.bind(1, row.path);
    s.bind_blob(2, zero.data(), zero.size());
    s.bind(3, row.hash);
    s.bind(4, row.modified_at);
    s.bind(5, row.size);
    s.bind(6, *now);
    s.bind(7, row.preview);
    s.bind(8, row.text);
    rc = s.step();
    s.reset();
    if (rc != SQLITE_DONE) return fail(db.errmsg());
    if (++n % COMMIT_EVERY == 0)
      if (auto r = db.exec("COMMIT; BEGIN TRANSACTION"); !r) return fail(r.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  return std::pair{n, n};
}

std::size_t batch_count(std::size_t n, std::size_t size) { return (n + size - 1) / size; }

// Reads list[start, end) on the data-parallel pool, results in list order. With a phase, every
// 10th file completed in the batch reports the position reached and the totals before the batch.
template <class T, class Read>
std::vector<std::optional<T>> read_batch(BuildContext& ctx, const std::vector<std::string>& list, std::size_t start,
                                         std::size_t end, const char* phase, const Totals& before, Read&& read) {
  std::vector<std::optional<T>> got(end - start);
  std::atomic<std::uint64_t> done{0};
  tbb::parallel_for(start, end, [&](std::size_t i) {
    got[i - start] = read(std::filesystem::path(list[i]));
    const std::uint64_t m = ++done;
    if (phase != nullptr && m % 10 == 0)
      emit_index_progress(ctx.events, progress(phase, start + m, list.size(), before, secs_since(ctx.start)));
  });
  return got;
}

void metadata_stage(BuildContext& ctx, const std::vector<std::string>& pdfs, Totals& t) {
  const std::size_t nb = batch_count(pdfs.size(), METADATA_BATCH);
  for (std::size_t b = 0; b < nb; ++b) {
    if (core::shutdown_requested()) break;  // whole files only: what is stored stays current
    const std::size_t start = b * METADATA_BATCH, end = std::min(pdfs.size(), start + METADATA_BATCH);
    auto got = read_batch<PdfMetaFile>(ctx, pdfs, start, end, "metadata", t,
                                       [](const std::filesystem::path& p) -> std::optional<PdfMetaFile> {
                                         auto m = text::read_pdf_meta(p);
                                         if (!m) return std::nullopt;
                                         return PdfMetaFile{p.native(), std::move(*m)};
                                       });
    std::vector<PdfMetaFile> records;
    for (auto& g : got)
      if (g) records.push_back(std::move(*g));
    if (auto r = store_metadata_batch(*ctx.index, records); !r) {
      ctx.log.line("\u274c PDF metadata batch error: " + r.error());
      t.errors += end - start;
    } else {
      t.files += r->first;
      t.chunks += r->second;
      ctx.log.line(fmt::format("PDF metadata batch {}/{}: {} files, {} chunks", b + 1, nb, r->first, r->second));
    }
    emit_index_progress(ctx.events, progress("metadata", end, pdfs.size(), t, secs_since(ctx.start)));
    std::this_thread::yield();
  }
}

// ---- native and full-text stages ---------------------------------------------------------

// The write half of a batch: stores what was embedded (or counts the batch as failed), logs the
// batch line and reports the totals with the batch. `took` is the time spent on the batch so far.
Totals write_text_batch(BuildContext& ctx, std::expected<EmbeddedBatch, std::string>& embedded, std::size_t files,
                        double took, std::uint64_t processed, std::uint64_t total, const Totals& totals) {
  Totals inc;
  if (files > 0) {
    const auto t0 = Clock::now();
    BatchResult r = embedded ? write_embedded_batch(*ctx.index, *embedded) : BatchResult(std::unexpected(embedded.error()));
    took += secs_since(t0);
    ctx.write_secs += secs_since(t0);
    if (!r) {
      ctx.log.line("\u274c Embed batch error: " + r.error());
      inc.errors = files;
    } else {
      inc.files = r->first;
      inc.chunks = r->second;
      if (inc.files > 0) {
        const auto ms = static_cast<std::uint64_t>(took * 1000.0);
        ctx.log.line(fmt::format("Embed batch: {} files, {} chunks, time {:.2f}s ({}ms/file)", inc.files, inc.chunks,
                                 took, ms / inc.files));
      }
    }
  }
  Totals after{totals.files + inc.files, totals.chunks + inc.chunks, totals.errors + inc.errors};
  emit_index_progress(ctx.events, progress("fulltext", processed, total, after, secs_since(ctx.start)));
  return inc;
}

Totals embed_text_batch(BuildContext& ctx, const std::vector<ExtractedFile>& records, std::uint64_t processed,
                        std::uint64_t total, const Totals& totals) {
  std::expected<EmbeddedBatch, std::string> embedded{EmbeddedBatch{}};
  double took = 0;
  if (!records.empty()) {
    const auto t0 = Clock::now();
    embedded = embed_file_batch(*ctx.index, records);
    took = secs_since(t0);
    ctx.embed_secs += took;
  }
  return write_text_batch(ctx, embedded, records.size(), took, processed, total, totals);
}

DbResult mark_files_fulltext(VectorIndex& index, const std::vector<std::string>& paths) {
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  auto now = now_seconds();
  if (!now) return std::unexpected(std::string("system clock is before 1970"));
  const std::string empty_hash = core::sha256_hex("");
  auto fail = [&](std::string e) -> DbResult {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  for (const auto& p : paths) {
    const std::string text = path_text(p);
    auto st = stat_follow(p);
    const std::int64_t mod = st && st->st_mtim.tv_sec >= 0 ? st->st_mtim.tv_sec : *now;
    if (auto del = db.cached("DELETE FROM file_chunks WHERE file_path = ?1 AND chunk_index >= 0")) {
      (*del)->bind(1, text);
      (void)(*del)->step();
      (*del)->reset();
    }
    auto ins = db.cached(
        "INSERT OR REPLACE INTO file_meta (file_path, content_hash, modified_at, stage) VALUES (?1, ?2, ?3, 'fulltext')");
    if (!ins) return fail(ins.error());
    (*ins)->bind(1, text);
    (*ins)->bind(2, empty_hash);
    (*ins)->bind(3, mod);
    const int rc = (*ins)->step();
    (*ins)->reset();
    if (rc != SQLITE_DONE) return fail(db.errmsg());
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  return {};
}

std::optional<ExtractedFile> extract_native_text(const std::filesystem::path& p) {
  const auto kind = text::document_kind(p);
  if (kind == text::DocKind::PlainText) {
    if (auto txt = text::read_plain_text(p)) return ExtractedFile{p, std::move(*txt), "plain"};
  } else if (kind != text::DocKind::Pdf && kind != text::DocKind::Unsupported) {
    if (auto txt = text::extract_zip_xml_text(p, kind)) return ExtractedFile{p, std::move(*txt), "zip_xml"};
  }
  return std::nullopt;
}

void native_stage(BuildContext& ctx, const std::vector<std::string>& office, Totals& t, Clock::time_point native_start) {
  ctx.log.line("pdf_text tool unavailable: PDFs keep metadata-stage indexing");
  std::uint64_t via_native = 0, via_builtin = 0;
  std::vector<std::string> without_text;
  if (!office.empty()) {
    ctx.log.line(fmt::format(
        "Native extraction: extracting full-text from {} office docs (native index first, built-in zip+XML fallback)...",
        office.size()));
    const std::size_t nb = batch_count(office.size(), NATIVE_BATCH);
    for (std::size_t b = 0; b < nb; ++b) {
      if (core::shutdown_requested()) break;  // whole files only: what is stored stays current
      const std::size_t start = b * NATIVE_BATCH, end = std::min(office.size(), start + NATIVE_BATCH);
      auto got = read_batch<ExtractedFile>(ctx, office, start, end, "native", t, extract_native_text);
      std::vector<ExtractedFile> records;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (!got[i]) {
          without_text.push_back(office[start + i]);
          continue;
        }
        (got[i]->text_source == "zip_xml" ? via_builtin : via_native) += 1;
        got[i]->text = first_chars(got[i]->text, INDEX_TEXT_CHARS);
        records.push_back(std::move(*got[i]));
      }
      const Totals inc = embed_text_batch(ctx, records, end, office.size(), t);
      t.files += inc.files, t.chunks += inc.chunks, t.errors += inc.errors;
      emit_index_progress(ctx.events, progress("native", end, office.size(), t, secs_since(ctx.start)));
      std::this_thread::yield();
    }
    if (!without_text.empty()) {
      if (auto r = mark_files_fulltext(*ctx.index, without_text); !r)
        ctx.log.line("Failed to mark failed office docs as indexed: " + r.error());
      else
        ctx.log.line(fmt::format("Marked {} office docs as indexed (extraction failed)", without_text.size()));
    }
    ctx.log.line(fmt::format("Office extraction: {} via native index, {} via built-in zip+XML, {} failed", via_native,
                             via_builtin, without_text.size()));
  }
  ctx.log.line(fmt::format("Native extraction: {} files extracted full-text ({} via native index, {} built-in), {} "
                           "failed, time {:.2f}s",
                           via_native + via_builtin, via_native, via_builtin, without_text.size(),
                           secs_since(native_start)));
}

std::optional<std::string> read_text_for_index(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f) return std::nullopt;
  auto bytes = core::read_up_to(f->fd.get(), INDEX_READ_BYTES);
  if (!bytes) return std::nullopt;
  std::string text = first_chars(core::to_valid_utf8(*bytes), INDEX_TEXT_CHARS);
  if (is_blank(text)) return std::nullopt;
  return text;
}

std::optional<ExtractedFile> timed_read_text(const std::filesystem::path& p) {
  const auto t0 = Clock::now();
  auto txt = read_text_for_index(p);
  if (!txt) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  if (ms > 100) std::fprintf(stderr, "[Index] Slow read %lldms: %s\n", static_cast<long long>(ms), p.c_str());
  return ExtractedFile{p, std::move(*txt), "plain"};
}

// Three batches in flight: the next one is read (on the data-parallel pool) and the previous one
// written while this one is chunked and embedded, so the model waits for neither the disk nor
// the database. Batches are written one after another in list order, so the events and lines
// keep their order.
void fulltext_stage(BuildContext& ctx, const std::vector<std::string>& files, Totals& t) {
  const std::size_t nb = batch_count(files.size(), FULLTEXT_BATCH);
  auto read = [&ctx, &files, nb](std::size_t b) {
    std::vector<ExtractedFile> records;
    if (b >= nb) return records;
    const std::size_t start = b * FULLTEXT_BATCH, end = std::min(files.size(), start + FULLTEXT_BATCH);
    auto got = read_batch<ExtractedFile>(ctx, files, start, end, nullptr, Totals{}, timed_read_text);
    for (auto& g : got)
      if (g) records.push_back(std::move(*g));
    return records;
  };
  std::future<std::vector<ExtractedFile>> next;
  if (nb > 0) next = std::async(std::launch::async, read, 0);
  std::future<void> writing;
  for (std::size_t b = 0; b < nb; ++b) {
    if (core::shutdown_requested()) break;  // whole files only: what is stored stays current
    const std::size_t end = std::min(files.size(), (b + 1) * FULLTEXT_BATCH);
    std::vector<ExtractedFile> records = next.get();
    if (b + 1 < nb) next = std::async(std::launch::async, read, b + 1);
    const std::size_t n = records.size();
    std::expected<EmbeddedBatch, std::string> embedded{EmbeddedBatch{}};
    double took = 0;
    if (n > 0) {
      const auto t0 = Clock::now();
      embedded = embed_file_batch(*ctx.index, std::move(records));
      took = secs_since(t0);
    }
    if (writing.valid()) writing.get();
    ctx.embed_secs += took;
    writing = std::async(std::launch::async, [&ctx, &files, &t, nb, b, end, n, took,
                                              embedded = std::move(embedded)]() mutable {
      const Totals inc = write_text_batch(ctx, embedded, n, took, end, files.size(), t);
      t.files += inc.files, t.chunks += inc.chunks, t.errors += inc.errors;
      if ((b + 1) % 20 == 0 || end == files.size())
        ctx.log.line(fmt::format("Text batch {}/{} done ({} files so far)", b + 1, nb, end));
    });
  }
  if (writing.valid()) writing.get();
}

// ---- the task ----------------------------------------------------------------------------

void build_index_task(core::EventSink& events, const std::string& root, bool use_int8,
                      std::shared_ptr<VectorIndexState> state) {
  IndexLog log(root);
  log.line("\u2550\u2550\u2550 Start building index: " + root + " \u2550\u2550\u2550");
  const auto start = Clock::now();

  IndexHandle index;
  {
    std::lock_guard lock(state->mu);
    auto opened = get_or_open_index(state->record, root, use_int8);
    if (!opened) {
      log.line("\u274c Index initialization failed: " + opened.error());
      emit_index_error(events, opened.error());
      emit_index_progress(events, progress("fulltext", 1, 1, {0, 0, 1}, 0, true));
      return;
    }
    index = *opened;
    log.line("Reusing registered index instance for this root");
  }
  state.reset();
  log.line(fmt::format("Index initialization time: {:.2f}s", secs_since(start)));
  if (auto purged = purge_non_documents(*index); purged && *purged > 0)
    log.line(fmt::format("Purged {} non-document entries from index", *purged));

  const auto scan_start = Clock::now();
  std::atomic<std::uint64_t> visited{0};
  std::vector<std::string> pdfs, office, texts;
  for (auto& p : scan_index_root(root, visited, events, scan_start, log)) {
    if (is_pdf_path(p)) {
      pdfs.push_back(std::move(p));
    } else if (is_office_candidate(p, size_or_unknown(p))) {
      office.push_back(std::move(p));
    } else {
      texts.push_back(std::move(p));
    }
  }
  if (index_build_after_scan_hook) index_build_after_scan_hook();
  const std::size_t s = pdfs.size() + office.size() + texts.size();
  pdfs = load_file_stages(*index, pdfs);
  office = load_file_stages(*index, office);
  texts = load_file_stages(*index, texts);
  const std::size_t p = pdfs.size() + office.size() + texts.size();
  const std::size_t k = p > s ? 0 : s - p;
  if (k > 0) log.line(fmt::format("Incremental: {} unchanged files skipped, {} to process", k, p));
  log.line(fmt::format("File scan: {} PDFs, {} office docs, {} text files (time: {:.2f}s)", pdfs.size(), office.size(),
                       texts.size(), secs_since(scan_start)));
  emit_index_progress(events, progress("scan", 0, p, {}, 0));

  auto save_root = [&](const Totals& t) {
    // A build with failed files is not finished: the marker would hide that they are missing;
    // nor is one cut short by the program closing.
    if (t.errors > 0) return;
    if (core::shutdown_requested()) {
      log.line("Build stopped: the program is closing");
      return;
    }
    if (auto r = save_indexed_root(*index, root); !r) log.line("Failed to save indexed_root: " + r.error());
  };

  if (p == 0) {
    log.line("No indexable files, skipping");
    save_root({});
    emit_index_progress(events, progress("fulltext", 1, 1, {}, secs_since(start), true));
    return;
  }

  Totals t;
  BuildContext ctx{events, index, log, start};
  double metadata_secs = 0;
  if (!pdfs.empty()) {
    const auto meta_start = Clock::now();
    log.line(fmt::format("Phase 1: Extracting metadata from {} PDFs...", pdfs.size()));
    emit_index_progress(events, progress("metadata", 0, pdfs.size(), t, secs_since(start)));
    metadata_stage(ctx, pdfs, t);
    log.line(fmt::format("Phase 1 complete: {} PDFs indexed (time: {:.2f}s)", t.files, secs_since(start)));
    metadata_secs = secs_since(meta_start);
  }
  const auto native_start = Clock::now();
  emit_index_progress(events, progress("native", 0, office.size(), t, secs_since(start)));
  native_stage(ctx, office, t, native_start);
  fulltext_stage(ctx, texts, t);

  log.line(fmt::format("Embedding complete: {} indexable files, cumulative totals: {} files / {} chunks / {} errors", p,
                       t.files, t.chunks, t.errors));
  save_root(t);
  emit_index_progress(events, progress("fulltext", p, p, t, secs_since(start), true));
  const double total = secs_since(start);
  if (t.errors > 0)
    log.line(fmt::format("Index complete: {}/{} files ({} chunks), {} errors, time {:.1f}s", t.files, p, t.chunks,
                         t.errors, total));
  else
    log.line(fmt::format("Index complete: {} files ({} chunks), time {:.1f}s", t.files, t.chunks, total));
  const double embedding = ctx.embed_secs + ctx.write_secs;
  const double extraction = std::max(0.0, secs_since(native_start) - embedding);
  log.line(fmt::format("Performance: metadata {:.1f}s, extraction {:.1f}s, embedding {:.1f}s, total {:.1f}s",
                       metadata_secs, extraction, embedding, total));
}

}  // namespace

std::filesystem::path index_log_path(const std::string& root) { return std::filesystem::path(root) / kIndexLogName; }

core::ojson to_json(const IndexProgress& p) {
  core::ojson o = core::ojson::object();
  o["processed"] = p.processed;
  o["total"] = p.total;
  o["file_count"] = p.file_count;
  o["chunk_count"] = p.chunk_count;
  o["errors"] = p.errors;
  o["elapsed_secs"] = p.elapsed_secs;
  o["estimated_remaining_secs"] = p.estimated_remaining_secs;
  o["phase"] = p.phase;
  o["finished"] = p.finished;
  return o;
}

void emit_index_progress(core::EventSink& events, const IndexProgress& p) {
  try {
    events.emit("index-progress", to_json(p));
  } catch (...) {
  }
}

void emit_index_error(core::EventSink& events, const std::string& text) {
  try {
    events.emit("index-error", core::ojson(text));
  } catch (...) {
  }
}

IndexLog::IndexLog(const std::string& root) {
  const auto p = index_log_path(root);
  // No link is followed and nothing but a regular file is appended to: a link or FIFO planted
  // under the log's name must neither redirect the lines nor block the build.
  fd_ = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EINVAL;
    }
  }
  if (fd_ < 0) std::fprintf(stderr, "Cannot open index log: %s\n", core::errno_text(errno).c_str());
}

IndexLog::~IndexLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string index_log_line(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] {}\n", buf, ms < 0 ? ms + 1000 : ms, message);
}

void IndexLog::line(std::string_view message) {
  const std::string line = index_log_line(message);
  const std::string trimmed = trim_ws(line) + "\n";
  std::fputs(trimmed.c_str(), stderr);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) (void)core::write_all(fd_, line);
}

bool is_pdf_path(const std::filesystem::path& path) {
  const std::string ext = text::lowercase_extension(path);
  return ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' && (ext[2] | 0x20) == 'f';
}

bool is_index_text_file(const std::filesystem::path& path, std::uint64_t size) {
  if (size > INDEX_TEXT_MAX || in_skipped_folder(path)) return false;
  const std::string ext = text::lowercase_extension(path);
  for (auto t : text::TEXT_EXTENSIONS)
    if (ext == t) return true;
  return false;
}

bool is_pdf_candidate(const std::filesystem::path& path, std::uint64_t size) {
  return size <= INDEX_PDF_MAX && !in_skipped_folder(path) && is_pdf_path(path);
}

bool is_office_candidate(const std::filesystem::path& path, std::uint64_t size) {
  return size <= INDEX_OFFICE_MAX && !in_skipped_folder(path) && text::is_zip_document(path);
}

bool needs_processing(const StageMap& stages, const std::string& path) {
  auto it = stages.find(path_text(path));
  if (it == stages.end() || it->second.stage != "fulltext") return true;
  return mtime_or_zero(path) != it->second.modified_at;
}

std::vector<std::string> load_file_stages(VectorIndex& index, const std::vector<std::string>& paths) {
  StageMap stages;
  {
    std::lock_guard lock(index.read_conn.mu);
    if (auto st = index.read_conn.value.prepare("SELECT file_path, modified_at, stage FROM file_meta")) {
      while (st->step() == SQLITE_ROW)
        if (st->type(0) == SQLITE_TEXT && st->type(1) == SQLITE_INTEGER && st->type(2) == SQLITE_TEXT)
          stages[std::string(st->text(0))] = {st->i64(1), std::string(st->text(2))};
    }
  }
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (needs_processing(stages, p)) out.push_back(p);
  return out;
}

std::expected<std::string, std::string> build_vector_index(core::EventSink& events,
                                                           std::shared_ptr<VectorIndexState> state,
                                                           const std::string& root, bool use_int8) {
  if (auto bad = index_root_error(root)) return std::unexpected(*bad);
  const auto files = model_files_status();
  if (!files.model_present || !files.tokenizer_present)
    return std::unexpected(std::string("Model not downloaded, please download first"));
  {
    // A finished root is not refused: the build then runs as an incremental update. A failure
    // to open is reported by the task, which tries again.
    std::lock_guard lock(state->mu);
    (void)get_or_open_index(state->record, root, use_int8);
  }
  emit_index_progress(events, progress("scan", 0, 0, {}, 0));
  {
    std::lock_guard lock(builds().mu);
    ++builds().running;
  }
  std::thread([&events, root, use_int8, state = std::move(state), activity = std::make_shared<core::Activity>()]() mutable {
    FinalEventWatch watched(events);
    std::string failure;
    try {
      build_index_task(watched, root, use_int8, std::move(state));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "[Index] Build of %s stopped: %s\n", root.c_str(), failure.c_str());
      // Every build ends with exactly one final event, a failed one with its error first.
      if (!watched.final_sent()) {
        emit_index_error(events, "Index build failed: " + failure);
        emit_index_progress(events, progress("fulltext", 1, 1, {0, 0, 1}, 0, true));
      }
    }
    activity.reset();
    std::lock_guard lock(builds().mu);
    --builds().running;
    builds().cv.notify_all();
  }).detach();
  return std::string("Index build started in background");
}

void wait_for_index_builds() {
  std::unique_lock lock(builds().mu);
  builds().cv.wait(lock, [] { return builds().running == 0; });
}

}  // namespace qv::index
