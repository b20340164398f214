// The extraction stages' overlapping steps: order of the index, the events and the lines, a
// failing or throwing model, and the program closing mid-stage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "core/lifetime.hpp"
#include "core/testing.hpp"
#include "doc_fixtures.hpp"
#include "index/chunking.hpp"
#include "index/index_stages.hpp"
#include "index/index_write.hpp"
#include "index_fixture.hpp"

using namespace qv;
using namespace qv::test;
using core::json;
namespace fs = std::filesystem;

namespace {

// The word embedder, callable from several threads at once, with a pause in every call so that
// batches overlap, and ways to fail.
class SlowEmbedder : public index::TextEmbedder {
 public:
  std::chrono::milliseconds pause{2};
  std::string poison;          // a call with a text holding this fails
  int throw_at_call = -1;      // this call (from 0) throws
  int shutdown_at_call = -1;   // this call asks the program to close
  std::atomic<int> calls{0};

  core::Result<std::vector<float>> embed_query(std::string_view text) override {
    return WordEmbedder::vec(text);
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(
      const std::vector<std::string>& texts) override {
    const int n = calls++;
    if (n == shutdown_at_call) core::request_shutdown();
    if (n == throw_at_call) throw std::runtime_error("model crashed");
    std::this_thread::sleep_for(pause);
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      if (!poison.empty() && t.find(poison) != std::string::npos)
        return std::unexpected(core::AppErrorKind::other("passage model down"));
      out.push_back(WordEmbedder::vec(t));
    }
    return out;
  }
};

// A text of one to three chunks, unique to the file.
std::string text_of(int i, const std::string& extra = "") {
  std::string t;
  for (int line = 0; line < 1 + i % 3 * 4; ++line)
    t += "file" + std::to_string(i) + " line" + std::to_string(line) + " " + std::string(150, 'a' + i % 26) + "\n";
  return t + extra;
}

struct Stage {
  TempDir root;
  std::shared_ptr<SlowEmbedder> embedder = std::make_shared<SlowEmbedder>();
  index::IndexHandle idx;
  test::RecordingEventSink events;
  std::unique_ptr<index::IndexLog> log;
  index::Totals t;

  Stage() {
    auto r = index::open_vector_index(root.path() / index::kIndexDbName, step_of(embedder), true);
    if (!r) throw std::runtime_error(r.error().message);
    idx = *r;
    log = std::make_unique<index::IndexLog>(root.path().string());
  }
  ~Stage() { core::reset_shutdown_for_tests(); }

  std::vector<std::string> text_files(int n, std::map<std::string, std::string>& texts) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto p = root.path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt");
      texts[p.string()] = text_of(i);
      write_file(p, texts[p.string()]);
      out.push_back(p.string());
    }
    return out;
  }
  void fulltext(const std::vector<std::string>& files) {
    index::BuildContext ctx{events, idx, *log, index::BuildClock::now()};
    index::fulltext_stage(ctx, files, t);
  }
  std::vector<std::string> sql(const std::string& q) {
    std::lock_guard lock(idx->read_conn.mu);
    auto st = idx->read_conn.value.prepare(q);
    if (!st) throw std::runtime_error(st.error().message);
    std::vector<std::string> out;
    while (st->step() == SQLITE_ROW) out.emplace_back(st->text(0));
    return out;
  }
  std::vector<std::uint64_t> fulltext_positions() {
    std::vector<std::uint64_t> out;
    for (const auto& e : events.payloads("index-progress"))
      if (e["phase"] == "fulltext") out.push_back(e["processed"]);
    return out;
  }
};

// Every file marked current holds exactly the chunks of `texts` for it, each with the vector of
// its own text; returns how many files are current.
std::size_t expect_whole_files(Stage& s, const std::map<std::string, std::string>& texts) {
  std::lock_guard lock(s.idx->read_conn.mu);
  index::Db& db = s.idx->read_conn.value;
  auto files = db.prepare("SELECT file_path, content_hash FROM file_meta WHERE stage = 'fulltext'");
  std::size_t n = 0;
  while (files->step() == SQLITE_ROW) {
    const std::string path(files->text(0));
    ++n;
    EXPECT_EQ(files->text(1), core::sha256_hex(texts.at(path))) << path;
    const auto want = index::chunk_text(texts.at(path));
    auto rows = db.prepare("SELECT chunk_index, chunk_text, vector FROM file_chunks WHERE file_path = ?1 ORDER BY 1");
    rows->bind(1, path);
    std::size_t k = 0;
    for (; rows->step() == SQLITE_ROW; ++k) {
      if (k >= want.size()) {
        ADD_FAILURE() << path << " has more chunks than its text";
        break;
      }
      EXPECT_EQ(rows->i64(0), static_cast<std::int64_t>(k));
      EXPECT_EQ(rows->text(1), want[k]);
      EXPECT_EQ(rows->blob(2), index::encode_vector(WordEmbedder::vec(want[k]), true)) << path << " chunk " << k;
    }
    EXPECT_EQ(k, want.size()) << path;
  }
  return n;
}

}  // namespace

TEST(BuildPipeline, WritesEveryBatchInListOrderWithItsOwnVectors) {
  Stage s;
  std::map<std::string, std::string> texts;
  auto files = s.text_files(350, texts);
  s.fulltext(files);

  EXPECT_EQ(s.fulltext_positions(), (std::vector<std::uint64_t>{100, 200, 300, 350}));
  std::uint64_t before = 0;
  for (const auto& e : s.events.payloads("index-progress")) {
    EXPECT_GE(e["file_count"].get<std::uint64_t>(), before);
    before = e["file_count"];
  }
  EXPECT_EQ(s.t.files, 350u);
  EXPECT_EQ(s.t.errors, 0u);
  EXPECT_EQ(expect_whole_files(s, texts), 350u);
  EXPECT_EQ(s.sql("SELECT count(*) FROM file_chunks"), std::vector<std::string>{std::to_string(s.t.chunks)});
  const std::string log = read_file(index::index_log_path(s.root.path().string()));
  EXPECT_NE(log.find("Text batch 4/4 done (350 files so far)"), std::string::npos);
  EXPECT_EQ(log.find("error"), std::string::npos);

  // The full-text rows match the chunk rows, and the writer checkpoints its log itself again.
  std::lock_guard lock(s.idx->conn.mu);
  index::Db& db = s.idx->conn.value;
  EXPECT_TRUE(db.exec("INSERT INTO file_chunks_fts(file_chunks_fts, rank) VALUES ('integrity-check', 1)"));
  auto autocheckpoint = db.prepare("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(autocheckpoint && autocheckpoint->step() == SQLITE_ROW);
  EXPECT_EQ(autocheckpoint->i64(0), 1000);
}

// A batch whose embedding fails keeps every stored row of its files and counts them as errors;
// the batches around it are written.
TEST(BuildPipeline, AFailedEmbeddingCountsItsBatchAndKeepsItsOldRows) {
  Stage s;
  std::map<std::string, std::string> texts;
  auto files = s.text_files(300, texts);
  s.fulltext(files);
  ASSERT_EQ(s.t.files, 300u);

  // Changed texts everywhere, one of them in the second batch unembeddable.
  std::map<std::string, std::string> changed = texts;
  for (int i = 0; i < 300; ++i) {
    changed[files[i]] = text_of(i, i == 150 ? "poison\n" : "changed\n");
    write_file(files[i], changed[files[i]]);
    const timespec ts[2] = {{2000, 0}, {2000, 0}};
    ::utimensat(AT_FDCWD, files[i].c_str(), ts, 0);
  }
  s.embedder->poison = "poison";
  s.events.clear();
  s.t = {};
  s.fulltext(files);

  EXPECT_EQ(s.fulltext_positions(), (std::vector<std::uint64_t>{100, 200, 300}));
  EXPECT_EQ(s.t.files, 200u);
  EXPECT_EQ(s.t.errors, 100u);
  std::map<std::string, std::string> expected = changed;
  for (int i = 100; i < 200; ++i) expected[files[i]] = texts[files[i]];
  EXPECT_EQ(expect_whole_files(s, expected), 300u);
  const std::string log = read_file(index::index_log_path(s.root.path().string()));
  EXPECT_NE(log.find("\u274c Embed batch error: passage model down"), std::string::npos);
}

// The program closing, or the model throwing, stops the stage soon; what is stored is whole
// batches from the front of the list.
TEST(BuildPipeline, ClosingOrAThrowingModelStopsWithWholeBatchesStored) {
  for (bool closing : {true, false}) {
    SCOPED_TRACE(closing ? "closing" : "throwing");
    Stage s;
    std::map<std::string, std::string> texts;
    auto files = s.text_files(800, texts);
    (closing ? s.embedder->shutdown_at_call : s.embedder->throw_at_call) = 20;
    if (closing) {
      s.fulltext(files);
    } else {
      EXPECT_THROW(s.fulltext(files), std::runtime_error);
    }
    const auto positions = s.fulltext_positions();
    EXPECT_LT(positions.size(), 8u);
    for (std::size_t k = 0; k < positions.size(); ++k) EXPECT_EQ(positions[k], 100 * (k + 1));
    EXPECT_EQ(expect_whole_files(s, texts), 100 * positions.size());
    EXPECT_EQ(s.t.errors, 0u);
    // Nothing was left running: a later write goes through.
    core::reset_shutdown_for_tests();
    ASSERT_TRUE(index::index_file_batch(*s.idx, {{files.back(), texts[files.back()], "plain"}}).has_value());
  }
}

// Office documents report every 10th file read, with the totals from before their batch; those
// events come after the previous batch's own events even when its reading ran ahead.
TEST(BuildPipeline, PerFileEventsOfABatchFollowThePreviousBatch) {
  Stage s;
  s.embedder->pause = std::chrono::milliseconds(15);
  std::vector<std::string> docs;
  for (int i = 0; i < 130; ++i) {
    auto p = s.root.path() / ("doc" + std::to_string(i) + ".docx");
    write_file(p, fixtures::make_docx({"Quarterly report number " + std::to_string(i) + " of the glacier survey"}));
    docs.push_back(p.string());
  }
  index::BuildContext ctx{s.events, s.idx, *s.log, index::BuildClock::now()};
  index::native_stage(ctx, docs, s.t, index::BuildClock::now());
  EXPECT_EQ(s.t.files, 130u);

  // Each event's batch and its place in the batch: per-file events, then "fulltext", then the
  // batch's "native" end, which alone follows a "fulltext" event.
  std::vector<std::tuple<std::uint64_t, int>> keys;
  std::map<std::uint64_t, std::uint64_t> files_before;  // batch -> file_count in its per-file events
  std::map<std::uint64_t, std::uint64_t> files_after;   // batch -> file_count at its end
  std::string last_phase;
  for (const auto& e : s.events.payloads("index-progress")) {
    const std::uint64_t p = e["processed"];
    const std::uint64_t batch = (p - 1) / index::NATIVE_BATCH;
    const bool at_end = p == std::min<std::uint64_t>(130, (batch + 1) * index::NATIVE_BATCH);
    int place = 0;
    if (e["phase"] == "fulltext") place = 1;
    else if (at_end && last_phase == "fulltext") place = 2;
    keys.emplace_back(batch, place);
    if (place == 0) files_before[batch] = e["file_count"];
    if (place == 2) files_after[batch] = e["file_count"];
    last_phase = e["phase"];
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(files_after.size(), 3u);
  for (const auto& [batch, n] : files_before) EXPECT_EQ(n, batch == 0 ? 0 : files_after[batch - 1]) << batch;
}
