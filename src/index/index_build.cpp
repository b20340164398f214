/*
 * Builds a root's index on a detached thread. build_vector_index checks the request, sends a first
 * progress event and returns, while build_index_task opens the index, scans the tree, drops
 * unchanged files and runs the metadata, native and full-text stages in turn. The stages add to
 * shared totals, which decide whether the root is recorded as indexed. FinalEventWatch sits
 * between the task and the event sink, so the thread knows after an exception whether the
 * finishing event is still owed. A counter of running threads serves wait_for_index_builds.
 */
#include "index/index_build.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/lifetime.hpp"
#include "index/index_maintenance.hpp"
#include "index/index_state.hpp"
#include "index/model_files.hpp"
#include "index/testing.hpp"

namespace qv::index {

namespace {

using Clock = BuildClock;

// Builds that run; the count lets tests wait until every build thread has let go of its state.
struct BuildCounter {
  // Guards `running`; `cv` is notified each time a build thread lowers it.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
BuildCounter& builds() {
  static auto* c = new BuildCounter;  // never destroyed: build threads may outlive static teardown
  return *c;
}

// Passes a build's events on and notes whether its final event went out.
class FinalEventWatch final : public core::EventSink {
 public:
  // Keeps only a reference, so the wrapped sink must outlive the watch.
  explicit FinalEventWatch(core::EventSink& inner) : inner_(inner) {}
  void emit_raw(std::string_view event, std::string payload_json) noexcept override {
    // Matches the serialised text exactly, without a space after the colon; a change in how the
    // payload is written would make finished builds look unfinished.
    if (event == "index-progress" && payload_json.find("\"finished\":true") != std::string::npos)
      final_sent_.store(true, std::memory_order_relaxed);
    inner_.emit_raw(event, std::move(payload_json));
  }
  bool final_sent() const { return final_sent_.load(std::memory_order_relaxed); }

 private:
  core::EventSink& inner_;
  // Atomic so that events may come from several threads; relaxed order is enough because the flag
  // guards no other data.
  std::atomic<bool> final_sent_{false};
};

// Each normal return sends a finishing event first. An exception may leave without one, which the
// calling thread makes up for.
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
      log.line("\u274c Index initialization failed: " + opened.error().message);
      emit_index_error(events, opened.error().message);
      emit_index_progress(events, progress("fulltext", 1, 1, {0, 0, 1}, 0, true));
      return;
    }
    // The handle is copied out so that the long steps below run without the state lock, leaving
    // status and search commands free to take it.
    index = *opened;
    log.line("Reusing registered index instance for this root");
  }
  // Drops the build's share of the state. The thread moved its pointer into this parameter, so a
  // long build does not keep the state alive.
  state.reset();
  log.line(fmt::format("Index initialization time: {:.2f}s", secs_since(start)));
  // A failed purge is passed over and the build goes on.
  if (auto purged = purge_non_documents(*index); purged && *purged > 0)
    log.line(fmt::format("Purged {} non-document entries from index", *purged));
  {
    // The connection stays locked until the tails are filled, so other users of it wait. A failure
    // is only logged.
    std::lock_guard lock(index->conn.mu);
    if (!chunk_tails_complete(index->conn.value)) {
      const auto tails_start = Clock::now();
      if (auto r = fill_chunk_tails(index->conn.value); !r)
        log.line("Failed to index the chunks' last characters: " + r.error().message);
      else
        log.line(fmt::format("Indexed the chunks' last characters (time: {:.2f}s)", secs_since(tails_start)));
    }
  }

  const auto scan_start = Clock::now();
  std::atomic<std::uint64_t> visited{0};
  ScanLists lists = scan_index_root(root, visited, events, scan_start, log);
  // These names are references into `lists`, so the assignments below shrink it and the second
  // size() counts only the files left to process.
  auto& [pdfs, office, texts] = lists;
  if (index_build_after_scan_hook) index_build_after_scan_hook();
  const std::size_t s = lists.size();
  pdfs = load_file_stages(*index, pdfs);
  office = load_file_stages(*index, office);
  texts = load_file_stages(*index, texts);
  const std::size_t p = lists.size();
  // With 120 files found and 15 left, 105 were skipped. The comparison keeps the unsigned
  // subtraction from wrapping.
  const std::size_t k = p > s ? 0 : s - p;
  if (k > 0) log.line(fmt::format("Incremental: {} unchanged files skipped, {} to process", k, p));
  log.line(fmt::format("File scan: {} PDFs, {} office docs, {} text files (time: {:.2f}s)", pdfs.size(), office.size(),
                       texts.size(), secs_since(scan_start)));
  emit_index_progress(events, progress("scan", 0, p, {}, 0));

  // Called both when nothing needs processing and at the end. Failing to save is logged and does
  // not turn the build into a failed one.
  auto save_root = [&](const Totals& t) {
    // A build with failed files is not finished: the marker would hide that they are missing;
    // nor is one cut short by the program closing.
    if (t.errors > 0) return;
    if (core::shutdown_requested()) {
      log.line("Build stopped: the program is closing");
      return;
    }
    if (auto r = save_indexed_root(*index, root); !r) log.line("Failed to save indexed_root: " + r.error().message);
  };

  // Also reached when every file is unchanged; the root is still recorded, as empty totals hold no
  // errors.
  if (p == 0) {
    log.line("No indexable files, skipping");
    save_root({});
    emit_index_progress(events, progress("fulltext", 1, 1, {}, secs_since(start), true));
    return;
  }

  // Passed by reference through all the stages, so the counts in later events are cumulative.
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
  // Comes before the finishing event, so a listener that reacts to that event finds the root
  // already recorded.
  save_root(t);
  emit_index_progress(events, progress("fulltext", p, p, t, secs_since(start), true));
  const double total = secs_since(start);
  if (t.errors > 0)
    log.line(fmt::format("Index complete: {}/{} files ({} chunks), {} errors, time {:.1f}s", t.files, p, t.chunks,
                         t.errors, total));
  else
    log.line(fmt::format("Index complete: {} files ({} chunks), time {:.1f}s", t.files, t.chunks, total));
  const double embedding = ctx.embed_secs + ctx.write_secs;
  // What remains of the time since native_start: 40 s with 25 s embedding and 5 s writing leaves
  // 10 s. The floor at zero is needed because ctx is shared with the metadata stage, which ran
  // before native_start.
  const double extraction = std::max(0.0, secs_since(native_start) - embedding);
  log.line(fmt::format("Performance: metadata {:.1f}s, extraction {:.1f}s, embedding {:.1f}s, total {:.1f}s",
                       metadata_secs, extraction, embedding, total));
}

}  // namespace

core::Result<std::string> build_vector_index(core::EventSink& events,
                                                           std::shared_ptr<VectorIndexState> state,
                                                           const std::string& root, bool use_int8) {
  // This and the model check come before any event or thread, so a refused request leaves nothing
  // to finish.
  if (auto bad = index_root_error(root)) return std::unexpected(core::AppErrorKind::other(*bad));
  const auto files = model_files_status();
  if (!files.model_present || !files.tokenizer_present)
    return std::unexpected(core::AppErrorKind::other(std::string("Model not downloaded, please download first")));
  {
    // A finished root is not refused: the build then runs as an incremental update. A failure
    // to open is reported by the task, which tries again.
    std::lock_guard lock(state->mu);
    (void)get_or_open_index(state->record, root, use_int8);
  }
  // Sent before the thread exists, so it cannot arrive after the build's own events.
  emit_index_progress(events, progress("scan", 0, 0, {}, 0));
  {
    // Counted before the thread starts, so a wait_for_index_builds that follows this call cannot
    // miss the build.
    std::lock_guard lock(builds().mu);
    ++builds().running;
  }
  // `events` is captured by reference and must outlive the thread; the root is copied. The lambda
  // is mutable so that it can move `state` on into the task.
  std::thread([&events, root, use_int8, state = std::move(state), activity = std::make_shared<core::Activity>()]() mutable {
    // Named for profiles and the build bench: this thread walks the tree and is the writer.
    pthread_setname_np(pthread_self(), "index-build");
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
    // Released before the count drops, so once wait_for_index_builds returns, no counted build
    // still holds its activity.
    activity.reset();
    std::lock_guard lock(builds().mu);
    --builds().running;
    builds().cv.notify_all();
  }).detach();
  return std::string("Index build started in background");
}

void wait_for_index_builds() {
  // Returns at once when nothing runs; builds started during the wait are waited for too.
  std::unique_lock lock(builds().mu);
  builds().cv.wait(lock, [] { return builds().running == 0; });
}

}  // namespace qv::index
