/*
 * Turns eligible files into database rows, in stages that share one BuildContext and one Totals.
 * metadata_stage reads PDF metadata in parallel and stores each batch itself. native_stage and
 * fulltext_stage instead hand run_text_pipeline a reader and a callback, and the callback adds
 * each written batch to the totals and reports it. The file_meta row written for a file, with its
 * stage and modification time, is what lets a later build decide whether the file needs work
 * again.
 */
#include "index/index_stages.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/file_entry.hpp"
#include "core/file_read.hpp"
#include "core/lifetime.hpp"
#include "index/index_pipeline.hpp"
#include "index/index_write.hpp"
#include "core/utf8.hpp"
#include "text/text.hpp"

namespace qv::index {

namespace {

using Clock = BuildClock;

// Follows links, so the time and size are those of the target.
std::optional<struct stat> stat_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Gives nothing when the clock is set before 1970; both writers below then refuse to start instead
// of storing a negative time.
std::optional<std::int64_t> now_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// ---- metadata stage ----------------------------------------------------------------------

struct PdfMetaFile {
  std::string path;
  text::PdfMeta meta;
};

// Writes one file_meta row and one stand-alone chunk per changed PDF and returns the files and
// chunks stored. The lock on conn is held from the comparison with stored times to the last
// commit, so no other holder of it can write in between. The file lookups and text building finish
// before the transaction opens, which keeps it short.
core::Result<std::pair<std::uint64_t, std::uint64_t>> store_metadata_batch(
    VectorIndex& index, const std::vector<PdfMetaFile>& records) {
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  auto now = now_seconds();
  if (!now) return std::unexpected(core::AppErrorKind::other(std::string("system clock is before 1970")));

  std::unordered_map<std::string, std::int64_t> stored;
  {
    auto st = QV_TRY(db.prepare("SELECT file_path, content_hash, modified_at FROM file_meta"));
    while (st.step() == SQLITE_ROW)
      if (st.type(0) == SQLITE_TEXT && st.type(1) == SQLITE_TEXT && st.type(2) == SQLITE_INTEGER)
        stored[std::string(st.text(0))] = st.i64(2);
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
    // An equal time skips the PDF whatever its stored stage, so a row already at "fulltext" is not
    // set back to "metadata".
    if (auto it = stored.find(p); it != stored.end() && it->second == mod) continue;
    auto text = text::pdf_meta_text(r.meta);
    if (!text) continue;
    auto size_now = stat_follow(r.path);
    // The hash covers the whole metadata text, the preview just its first 200 characters.
    rows.push_back({p, core::sha256_hex(*text), *text, std::string(core::first_chars(core::to_valid_utf8(*text), 200)), mod,
                    size_now ? static_cast<std::int64_t>(size_now->st_size) : 0});
  }
  if (rows.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};

  auto fail = [&](core::AppErrorKind e) -> core::Result<std::pair<std::uint64_t, std::uint64_t>> {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  // Metadata gets no embedding, so the vector column is filled with zeros at the width this index
  // uses: one byte per dimension for int8, four for float.
  const std::string zero(index.use_int8 ? VECTOR_DIM : VECTOR_DIM * 4, '\0');
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  std::uint64_t n = 0;
  for (const auto& row : rows) {
    // Addresses all chunks of the path, whatever their index. Replacing the row at -1 alone would
    // leave the text chunks of an earlier version searchable.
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
    // The result is saved first because the cached statement has to be reset for the next row
    // whether the step worked or not.
    int rc = (*meta)->step();
    (*meta)->reset();
    if (rc != SQLITE_DONE) return fail(core::AppErrorKind::other(db.errmsg()));
    // Index -1 sets this row apart from text chunks, which are numbered from 0 up;
    // mark_files_fulltext depends on that to delete only the latter.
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
    if (rc != SQLITE_DONE) return fail(core::AppErrorKind::other(db.errmsg()));
    // Splits a long run into several transactions. A later failure rolls back the rows since the
    // last commit, while earlier ones stay stored.
    if (++n % COMMIT_EVERY == 0)
      if (auto r = db.exec("COMMIT; BEGIN TRANSACTION"); !r) return fail(r.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  // Each stored PDF has exactly one chunk, so one counter serves for both numbers.
  return std::pair{n, n};
}

// Rounds up: 101 files in batches of 50 give (101 + 49) / 50 = 3 batches, and an empty list gives
// 0.
std::size_t batch_count(std::size_t n, std::size_t size) { return (n + size - 1) / size; }

// Reads list[start, end) on the data-parallel pool, results in list order; every 10th file
// completed in the batch reports the position reached and the totals before the batch.
template <class T, class Read>
std::vector<std::optional<T>> read_batch(BuildContext& ctx, const std::vector<std::string>& list, std::size_t start,
                                         std::size_t end, const char* phase, const Totals& before, Read&& read) {
  // The slots exist before the tasks start, so each task writes its own element and the threads
  // need no lock.
  std::vector<std::optional<T>> got(end - start);
  std::atomic<std::uint64_t> done{0};
  tbb::parallel_for(start, end, [&](std::size_t i) {
    got[i - start] = read(std::filesystem::path(list[i]));
    // Counts completions, not positions, because tasks finish in no fixed order. With start at 50,
    // the tenth completion reports 60, though some file before that position may still be unread.
    const std::uint64_t m = ++done;
    if (m % 10 == 0)
      emit_index_progress(ctx.events, progress(phase, start + m, list.size(), before, secs_since(ctx.start)));
  });
  return got;
}

// ---- native and full-text stages ---------------------------------------------------------

// Logs a written batch and reports the totals with it; returns what the batch adds to them.
Totals report_text_batch(BuildContext& ctx, const WrittenBatch& w, std::uint64_t total, const Totals& totals) {
  Totals inc;
  const std::size_t files = w.sources.size();
  if (files > 0) {
    // A failed batch has no counts to add, so each file in it becomes an error.
    if (!w.result) {
      ctx.log.line("\u274c Embed batch error: " + w.result.error().message);
      inc.errors = files;
    } else {
      inc.files = w.result->first;
      inc.chunks = w.result->second;
      // Guards the division below. A batch of 50 files in 2.5 s is logged as 2500 / 50 = 50 ms per
      // file.
      if (inc.files > 0) {
        const auto ms = static_cast<std::uint64_t>(w.secs * 1000.0);
        ctx.log.line(fmt::format("Embed batch: {} files, {} chunks, time {:.2f}s ({}ms/file)", inc.files, inc.chunks,
                                 w.secs, ms / inc.files));
      }
    }
  }
  // The event has to include this batch already, but the running totals belong to the caller, who
  // adds the returned increment. This copy serves the event alone.
  Totals after = totals;
  after += inc;
  emit_index_progress(ctx.events, progress("fulltext", w.end, total, after, secs_since(ctx.start)));
  return inc;
}

// Records files that gave no text as finished, so that needs_processing passes them over until
// their modification time changes. The list goes into one transaction: a failure undoes all of its
// rows.
DbResult mark_files_fulltext(VectorIndex& index, const std::vector<std::string>& paths) {
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  auto now = now_seconds();
  if (!now) return std::unexpected(core::AppErrorKind::other(std::string("system clock is before 1970")));
  const std::string empty_hash = core::sha256_hex("");
  auto fail = [&](core::AppErrorKind e) -> DbResult {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  for (const auto& p : paths) {
    const std::string text = path_text(p);
    auto st = stat_follow(p);
    // Falls back to the present time when the file is gone or is dated before 1970.
    const std::int64_t mod = st && st->st_mtim.tv_sec >= 0 ? st->st_mtim.tv_sec : *now;
    // Spares a metadata chunk at index -1.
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
    if (rc != SQLITE_DONE) return fail(core::AppErrorKind::other(db.errmsg()));
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  return {};
}

// Chooses the reader by document kind; PDFs and unsupported kinds give nothing. The label stored
// with the text is what native_stage later counts by.
std::optional<ExtractedFile> extract_native_text(const std::filesystem::path& p) {
  const auto kind = text::document_kind(p);
  std::optional<ExtractedFile> got;
  if (kind == text::DocKind::PlainText) {
    if (auto txt = text::read_plain_text(p)) got = ExtractedFile{p, std::move(*txt), "plain"};
  } else if (kind != text::DocKind::Pdf && kind != text::DocKind::Unsupported) {
    if (auto txt = text::extract_zip_xml_text(p, kind)) got = ExtractedFile{p, std::move(*txt), "zip_xml"};
  }
  // Cleaning comes before cutting, so the limit counts characters of valid text and the cut does
  // not fall inside one.
  if (got) got->text = std::string(core::first_chars(core::to_valid_utf8(got->text), INDEX_TEXT_CHARS));
  return got;
}

// Limits the work twice: at most 4 MiB are read, then at most 100,000 characters are kept. The
// byte limit holds even if the file has grown since the scan. Blank text is treated like a failed
// read, since it holds nothing to embed.
std::optional<std::string> read_text_for_index(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f) return std::nullopt;
  auto bytes = core::read_up_to(f->fd.get(), INDEX_READ_BYTES);
  if (!bytes) return std::nullopt;
  std::string text(core::first_chars(core::to_valid_utf8(*bytes), INDEX_TEXT_CHARS));
  if (core::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<ExtractedFile> timed_read_text(const std::filesystem::path& p) {
  const auto t0 = Clock::now();
  auto txt = read_text_for_index(p);
  if (!txt) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Only reads that gave text get here, and one of exactly 100 ms stays silent.
  if (ms > 100) std::fprintf(stderr, "[Index] Slow read %lldms: %s\n", static_cast<long long>(ms), p.c_str());
  return ExtractedFile{p, std::move(*txt), "plain"};
}

}  // namespace

double secs_since(BuildClock::time_point t) { return std::chrono::duration<double>(BuildClock::now() - t).count(); }

// Fills IndexProgress by position, so this list must follow the order of its members. The
// remaining-time estimate is sent as 0.
IndexProgress progress(std::string phase, std::uint64_t processed, std::uint64_t total, const Totals& t,
                       double elapsed, bool finished) {
  return {processed, total, t.files, t.chunks, t.errors, elapsed, 0.0, std::move(phase), finished};
}

// Alternates a parallel read with a store on the calling thread. 120 PDFs make the ranges 0 to 50,
// 50 to 100 and 100 to 120. Since `t` changes only between reads, the pool threads can use it for
// their progress events without a lock.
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
    // PDFs without readable metadata drop out here and are not counted, unless the store fails:
    // then the batch's full range is added to the errors.
    for (auto& g : got)
      if (g) records.push_back(std::move(*g));
    if (auto r = store_metadata_batch(*ctx.index, records); !r) {
      ctx.log.line("\u274c PDF metadata batch error: " + r.error().message);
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

// Extracts office documents through the text pipeline, then marks those that gave no text. PDFs
// are left as metadata_stage stored them.
void native_stage(BuildContext& ctx, const std::vector<std::string>& office, Totals& t,
                  BuildClock::time_point native_start) {
  ctx.log.line("pdf_text tool unavailable: PDFs keep metadata-stage indexing");
  std::uint64_t via_native = 0, via_builtin = 0;
  std::vector<std::string> without_text;
  if (!office.empty()) {
    ctx.log.line(fmt::format(
        "Native extraction: extracting full-text from {} office docs (native index first, built-in zip+XML fallback)...",
        office.size()));
    TextPipeline p;
    p.batch_size = NATIVE_BATCH;
    p.read = extract_native_text;
    p.file_phase = "native";
    // Holds references to the counters and lists of this function, so it must not be called once
    // they are gone.
    p.written = [&](WrittenBatch& w) {
      without_text.insert(without_text.end(), w.unread.begin(), w.unread.end());
      // Only the "zip_xml" label counts as built-in; "plain" falls on the native side.
      for (const auto& source : w.sources) (source == "zip_xml" ? via_builtin : via_native) += 1;
      // The sum is updated first, so the "native" event that follows carries this batch as well.
      t += report_text_batch(ctx, w, office.size(), t);
      emit_index_progress(ctx.events, progress("native", w.end, office.size(), t, secs_since(ctx.start)));
    };
    run_text_pipeline(ctx, office, t, p);
    if (!without_text.empty()) {
      // Done once, after the pipeline, for the files gathered over its batches. Without a
      // "fulltext" row they would be extracted again, in vain, on each later build.
      if (auto r = mark_files_fulltext(*ctx.index, without_text); !r)
        ctx.log.line("Failed to mark failed office docs as indexed: " + r.error().message);
      else
        ctx.log.line(fmt::format("Marked {} office docs as indexed (extraction failed)", without_text.size()));
    }
    ctx.log.line(fmt::format("Office extraction: {} via native index, {} via built-in zip+XML, {} failed", via_native,
                             via_builtin, without_text.size()));
  }
  // Written for an empty list too, with zero counts.
  ctx.log.line(fmt::format("Native extraction: {} files extracted full-text ({} via native index, {} built-in), {} "
                           "failed, time {:.2f}s",
                           via_native + via_builtin, via_native, via_builtin, without_text.size(),
                           secs_since(native_start)));
}

// Runs text files through the pipeline with a timed reader. The batch count computed here serves
// the log line alone; the pipeline does its own batching from batch_size.
void fulltext_stage(BuildContext& ctx, const std::vector<std::string>& files, Totals& t) {
  const std::size_t nb = batch_count(files.size(), FULLTEXT_BATCH);
  TextPipeline p;
  p.batch_size = FULLTEXT_BATCH;
  p.read = timed_read_text;
  p.written = [&](WrittenBatch& w) {
    t += report_text_batch(ctx, w, files.size(), t);
    // Batch numbers start at 0, so a line appears after batches 20, 40 and so on, and at the end.
    // With 250 files there are 3 batches, and only the last, which ends at 250, is logged.
    if ((w.number + 1) % 20 == 0 || w.end == files.size())
      ctx.log.line(fmt::format("Text batch {}/{} done ({} files so far)", w.number + 1, nb, w.end));
  };
  run_text_pipeline(ctx, files, t, p);
}

}  // namespace qv::index
