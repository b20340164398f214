#include "index/index_pipeline.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/parallel_for.h>

#include "core/closable_queue.hpp"
#include "core/lifetime.hpp"

namespace qv::index {

namespace {

// One group is embedded while the next ones are tokenised: the model's session runs one call at
// a time, and the text's encoding happens before a call takes it.
constexpr std::size_t kEmbedWorkers = 3;
// Batches read ahead of planning, and planned ahead of the writer, beyond the one each step
// holds: a few batches' text in memory at most.
constexpr std::size_t kReadAhead = 1;
constexpr std::size_t kPlanAhead = 2;

// Copies the write-ahead log back into the database on a connection and thread of its own while
// a build writes. Left to the writer, every thousandth page of log stops it for the copy and its
// sync, and the writer is what the model waits for. A checkpoint that finds readers on old pages
// copies what it can and leaves the rest to the next one, as the writer's own would. The log
// starts over only once it is wholly copied while nobody writes, which a writer that never
// pauses does not allow: past a size, one checkpoint holds the writer back for the last frames
// and for readers still on the log (briefly; it gives up rather than wait), so the log stays
// bounded instead of growing with the build.
class BuildCheckpointer {
 public:
  explicit BuildCheckpointer(VectorIndex& index) : index_(index) {
    std::string path;
    {
      std::lock_guard lock(index_.conn.mu);
      const char* name = sqlite3_db_filename(index_.conn.value.get(), "main");
      if (name == nullptr || *name == '\0') return;
      path = name;
    }
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return;  // the writer then checkpoints as it always does
    db_ = std::move(*db);
    sqlite3_busy_timeout(db_.get(), kRestartWaitMs);
    (void)db_.exec("PRAGMA synchronous = NORMAL");
    {
      std::lock_guard lock(index_.conn.mu);
      sqlite3_wal_autocheckpoint(index_.conn.value.get(), 0);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~BuildCheckpointer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::lock_guard lock(index_.conn.mu);
    sqlite3_wal_autocheckpoint(index_.conn.value.get(), kAutoCheckpointPages);
  }
  BuildCheckpointer(const BuildCheckpointer&) = delete;
  BuildCheckpointer& operator=(const BuildCheckpointer&) = delete;

  // After each commit of the writer.
  void committed() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  // SQLite's own default, which the write connection keeps outside a build.
  static constexpr int kAutoCheckpointPages = 1000;
  // Frames of log (about 64 MiB at the default page size) after which the log is made to start over.
  static constexpr int kRestartFrames = 16384;
  static constexpr int kRestartWaitMs = 100;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || pending_; });
      const bool last = stop_;
      pending_ = false;
      lock.unlock();
      int log_pages = 0, copied = 0;
      sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
      if (log_pages > kRestartFrames)
        sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_RESTART, &log_pages, &copied);
      lock.lock();
      if (last) return;
    }
  }

  VectorIndex& index_;
  Db db_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false, stop_ = false;
};

struct ReadBatch {
  std::size_t number = 0, start = 0, end = 0;
  std::vector<ExtractedFile> records;
  std::vector<std::string> unread;
};

// A batch from planning until it is written. The fields after `plan_secs` are guarded by the
// pipeline's lock.
struct InFlight {
  WrittenBatch report;
  std::size_t files = 0;
  core::Result<PlannedBatch> planned;
  double plan_secs = 0;
  std::size_t groups_left = 0;
  std::optional<std::pair<std::size_t, std::string>> failed;  // the first failing group, by position
  bool cancelled = false;
  bool embedding_started = false;
  BuildClock::time_point first_group, last_group;
};

struct GroupJob {
  std::shared_ptr<InFlight> batch;
  std::size_t group;
};

// Per-file events of one batch, held back until the batch before it has been reported.
struct FileEventGate {
  std::mutex mu;
  bool open = false;
  Totals before;
  std::vector<std::uint64_t> pending;
};

class Pipeline {
 public:
  Pipeline(BuildContext& ctx, const std::vector<std::string>& files, const Totals& totals, const TextPipeline& p)
      : ctx_(ctx), files_(files), totals_(totals), p_(p), batches_((files.size() + p.batch_size - 1) / p.batch_size) {
    if (p_.file_phase != nullptr)
      for (std::size_t b = 0; b < batches_; ++b) gates_.push_back(std::make_unique<FileEventGate>());
  }

  void run() {
    open_gate(0);
    std::vector<std::thread> threads;
    // Threads take their creator's name; each step names its own, so the writer's thread alone
    // keeps the build's.
    threads.emplace_back([this] { named("index-read", [this] { read_batches(); }); });
    threads.emplace_back([this] { named("index-plan", [this] { plan_batches(); }); });
    for (std::size_t i = 0; i < kEmbedWorkers; ++i)
      threads.emplace_back([this] { named("index-embed", [this] { embed_groups(); }); });
    guarded([this] { write_batches(); });
    halt();
    for (auto& t : threads) t.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  template <class F>
  void named(const char* name, F&& f) {
    pthread_setname_np(pthread_self(), name);
    guarded(std::forward<F>(f));
  }

  // Any exception stops every step; the first one is kept for the caller.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::current_exception();
      }
      halt();
    }
  }

  void halt() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    done_.notify_all();
    read_.close();
    planned_.close();
    groups_.close();
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void read_batches() {
    for (std::size_t b = 0; b < batches_; ++b) {
      // Whole batches only: what is stored stays current.
      if (core::shutdown_requested() || stopping()) break;
      ReadBatch batch{b, b * p_.batch_size, std::min(files_.size(), (b + 1) * p_.batch_size), {}, {}};
      std::vector<std::optional<ExtractedFile>> got(batch.end - batch.start);
      std::atomic<std::uint64_t> done{0};
      tbb::parallel_for(batch.start, batch.end, [&](std::size_t i) {
        got[i - batch.start] = p_.read(std::filesystem::path(files_[i]));
        const std::uint64_t m = ++done;
        if (!gates_.empty() && m % 10 == 0) file_done(b, batch.start + m);
      });
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i]) batch.records.push_back(std::move(*got[i]));
        else batch.unread.push_back(files_[batch.start + i]);
      }
      if (!read_.push(std::move(batch))) break;
    }
    read_.close();
  }

  void plan_batches() {
    while (auto read = read_.pop()) {
      if (stopping()) break;
      auto batch = std::make_shared<InFlight>();
      batch->report = {read->number, read->start, read->end, {}, std::move(read->unread)};
      batch->files = read->records.size();
      for (const auto& r : read->records) batch->report.sources.push_back(r.text_source);
      if (batch->files > 0) {
        const auto t0 = BuildClock::now();
        batch->planned = plan_file_batch(*ctx_.index, std::move(read->records));
        batch->plan_secs = secs_since(t0);
      }
      const std::size_t groups = batch->planned ? batch->planned->group_count() : 0;
      batch->groups_left = groups;
      if (!planned_.push(batch)) break;
      for (std::size_t g = 0; g < groups; ++g)
        if (!groups_.push({batch, g})) break;
    }
    planned_.close();
    groups_.close();
  }

  void embed_groups() {
    while (auto job = groups_.pop()) {
      InFlight& b = *job->batch;
      bool skip;
      {
        std::lock_guard lock(mu_);
        // The program closing drops the batch: nothing of it is written, so no file is left half done.
        if (!stop_ && !b.failed && !b.cancelled && core::shutdown_requested()) b.cancelled = true;
        skip = stop_ || b.failed || b.cancelled;
        if (!skip && !b.embedding_started) {
          b.embedding_started = true;
          b.first_group = BuildClock::now();
        }
      }
      core::Result<void> r;
      if (!skip) r = embed_group(*ctx_.index, *b.planned, job->group);
      std::lock_guard lock(mu_);
      if (!r && (!b.failed || job->group < b.failed->first)) b.failed = {job->group, r.error().message};
      if (!skip) b.last_group = BuildClock::now();
      if (--b.groups_left == 0) done_.notify_all();
    }
  }

  void write_batches() {
    while (auto next = planned_.pop()) {
      InFlight& b = **next;
      {
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return b.groups_left == 0 || stop_; });
        // A stop means another step failed: groups may have been skipped, so nothing more is written.
        if (b.groups_left != 0 || b.cancelled || stop_) break;
      }
      WrittenBatch& w = b.report;
      double embed_secs = b.plan_secs;
      if (b.embedding_started) embed_secs += std::chrono::duration<double>(b.last_group - b.first_group).count();
      if (b.files > 0) {
        if (!b.planned) {
          w.result = std::unexpected(b.planned.error());
        } else if (b.failed) {
          w.result = std::unexpected(core::AppErrorKind::other(b.failed->second));
        } else {
          const auto t0 = BuildClock::now();
          w.result = write_embedded_batch(*ctx_.index, *b.planned);
          checkpointer_.committed();
          ctx_.write_secs += secs_since(t0);
          w.secs += secs_since(t0);
        }
      }
      ctx_.embed_secs += embed_secs;
      w.secs += embed_secs;
      p_.written(w);
      open_gate(w.number + 1);
    }
  }

  void file_done(std::size_t b, std::uint64_t position) {
    FileEventGate& g = *gates_[b];
    std::lock_guard lock(g.mu);
    if (g.open) emit_file_event(g, position);
    else g.pending.push_back(position);
  }

  // Only on the writer's thread, which alone changes the totals.
  void open_gate(std::size_t b) {
    if (b >= gates_.size()) return;
    FileEventGate& g = *gates_[b];
    std::lock_guard lock(g.mu);
    g.open = true;
    g.before = totals_;
    for (std::uint64_t position : g.pending) emit_file_event(g, position);
    g.pending.clear();
  }

  void emit_file_event(const FileEventGate& g, std::uint64_t position) {
    emit_index_progress(ctx_.events,
                        progress(p_.file_phase, position, files_.size(), g.before, secs_since(ctx_.start)));
  }

  BuildContext& ctx_;
  const std::vector<std::string>& files_;
  const Totals& totals_;
  const TextPipeline& p_;
  const std::size_t batches_;
  std::vector<std::unique_ptr<FileEventGate>> gates_;

  BuildCheckpointer checkpointer_{*ctx_.index};
  core::ClosableQueue<ReadBatch> read_{kReadAhead};
  core::ClosableQueue<std::shared_ptr<InFlight>> planned_{kPlanAhead};
  core::ClosableQueue<GroupJob> groups_;  // unbounded

  std::mutex mu_;
  std::condition_variable done_;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

void run_text_pipeline(BuildContext& ctx, const std::vector<std::string>& files, const Totals& totals,
                       const TextPipeline& p) {
  if (files.empty() || p.batch_size == 0) return;
  Pipeline(ctx, files, totals, p).run();
}

}  // namespace qv::index
