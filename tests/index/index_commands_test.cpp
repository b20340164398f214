// The index commands through the dispatcher, on the tiny stand-in model installed as the
// downloaded model of the test's home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "doc_fixtures.hpp"
#include "index/embed_fixtures.hpp"
#include "index/index_build.hpp"
#include "index/index_state.hpp"
#include "index/model_files.hpp"
#include "index_fixture.hpp"
#include "support/test_support.hpp"

using namespace qv;
using core::json;
namespace fs = std::filesystem;

namespace {

const char* kPenguins = "Emperor penguins huddle together through the long antarctic winter to keep warm.";
const char* kRecipe = "Whisk the eggs with sugar, fold in the flour and bake the sponge for twenty minutes.";

void install_model() {
  auto dir = index::model_dir();
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(*dir);
  fs::remove(*dir / index::kModelFileName);
  fs::remove(*dir / index::kTokenizerFileName);
  fs::create_symlink(test::embed_fixture("model.onnx"), *dir / index::kModelFileName);
  fs::create_symlink(test::embed_fixture("tokenizer.json"), *dir / index::kTokenizerFileName);
}

void set_mtime(const fs::path& p, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Rows of a query on the root's database, first column as text, through a connection of the test's own.
std::vector<std::string> db_rows(const fs::path& root, const std::string& q) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2((root / index::kIndexDbName).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << q;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct Built {
  std::vector<json> progress;
  std::vector<json> errors;
};

Built build(test::CommandHarness& h, const fs::path& root) {
  h.events.clear();
  EXPECT_EQ(h.ok("build_vector_index", {{"root", root.string()}}), json("Index build started in background"));
  index::wait_for_index_builds();
  return {h.events.payloads("index-progress"), h.events.payloads("index-error")};
}

std::string log_text(const fs::path& root) { return test::read_file(root / index::kIndexLogName); }

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::string> result_paths(const json& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply["results"]) out.push_back(e["path"]);
  return out;
}

class IndexCommands : public ::testing::Test {
 protected:
  void SetUp() override { install_model(); }
};

}  // namespace

TEST_F(IndexCommands, BuildSkipsIneligibleFilesAndSearchFindsTheRest) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "notes/penguins.txt", kPenguins);
  test::write_file(root / "recipe.md", kRecipe);
  test::write_file(root / "exact.txt", std::string(524'288, 'a'));
  test::write_file(root / "big.txt", std::string(524'289, 'b'));
  test::write_file(root / "blank.txt", "  \n\n\t ");
  test::write_file(root / "node_modules/pkg/readme.md", kPenguins);
  test::write_file(root / "Build/kept.txt", kRecipe);  // only the lower-case name is skipped
  test::write_file(root / "build/skipped.txt", kRecipe);
  test::write_file(root / ".env", "SECRET=1");
  test::write_file(root / "image.png", "png");
  test::write_file(root / "broken.docx", "not a zip");
  test::write_file(root / "letter.docx", fixtures::make_docx({"Quarterly penguin census results"}));
  test::write_file(root / "report.PDF",
                   fixtures::make_pdf({.info = {{"Title", "(Annual Glacier Survey)"}, {"Author", "(Ada)"}}}));
  fs::create_symlink(root / "recipe.md", root / "link.md");
  ::mkfifo((root / "pipe.txt").c_str(), 0600);

  test::CommandHarness h;
  auto b = build(h, root);
  ASSERT_FALSE(b.progress.empty());
  EXPECT_EQ(b.progress.front(), json::parse(R"({"processed":0,"total":0,"file_count":0,"chunk_count":0,"errors":0,
      "elapsed_secs":0.0,"estimated_remaining_secs":0.0,"phase":"scan","finished":false})"));
  std::vector<std::string> phases;
  for (const auto& p : b.progress)
    if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"scan", "metadata", "native", "fulltext", "native", "fulltext"}));
  const json last = b.progress.back();
  EXPECT_TRUE(last["finished"]);
  EXPECT_EQ(last["processed"], 8);
  EXPECT_EQ(last["file_count"], 6);  // the broken document is marked done without a chunk
  EXPECT_TRUE(b.errors.empty());

  const std::set<std::string> stored = [&] {
    auto v = db_rows(root, "SELECT file_path FROM file_meta");
    return std::set<std::string>(v.begin(), v.end());
  }();
  const auto p = [&](const char* rel) { return (root / rel).string(); };
  EXPECT_EQ(stored, (std::set<std::string>{p("notes/penguins.txt"), p("recipe.md"), p("exact.txt"),
                                            p("Build/kept.txt"), p("broken.docx"), p("letter.docx"),
                                            p("report.PDF")}));
  EXPECT_EQ(db_rows(root, "SELECT stage FROM file_meta WHERE file_path = '" + p("report.PDF") + "'"),
            (std::vector<std::string>{"metadata"}));
  EXPECT_EQ(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'"),
            (std::vector<std::string>{root.string()}));

  auto found = h.ok("semantic_search", {{"query", "antarctic penguins"}});
  auto paths = result_paths(found);
  EXPECT_NE(std::find(paths.begin(), paths.end(), p("notes/penguins.txt")), paths.end());
  EXPECT_EQ(found["result_roots"].size(), found["results"].size());
  EXPECT_EQ(found["searched_roots"], json::array({root.string()}));
  EXPECT_EQ(found["searched_file_count"], 6);
  paths = result_paths(h.ok("semantic_search", {{"query", "Glacier Survey"}}));
  EXPECT_NE(std::find(paths.begin(), paths.end(), p("report.PDF")), paths.end());

  const std::string log = log_text(root);
  for (const std::string& line :
       {"\u2550\u2550\u2550 Start building index: " + root.string() + " \u2550\u2550\u2550",
        std::string("Reusing registered index instance for this root"),
        std::string("File scan: 1 PDFs, 2 office docs, 5 text files"),
        std::string("Phase 1: Extracting metadata from 1 PDFs..."), std::string("PDF metadata batch 1/1: 1 files, 1 chunks"),
        std::string("Marked 1 office docs as indexed (extraction failed)"),
        std::string("Office extraction: 0 via native index, 1 via built-in zip+XML, 1 failed"),
        std::string("Text batch 1/1 done (5 files so far)"), std::string("Index complete: 6 files")})
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  static const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_EQ(h.ok("get_index_log", {{"root", root.string()}}), json(log.substr(0, log.size() - 1)));
}

TEST_F(IndexCommands, RebuildOfAFinishedRootUpdatesOnlyChangedFiles) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "a.txt", kPenguins);
  test::write_file(root / "b.txt", kRecipe);
  test::write_file(root / "blank.txt", " \n");
  test::CommandHarness h;
  EXPECT_EQ(build(h, root).progress.back()["file_count"], 2);
  const std::string first_log = log_text(root);

  // The finished root is updated, not refused; unchanged files are passed over.
  auto again = build(h, root);
  EXPECT_EQ(again.progress.back()["file_count"], 0);
  EXPECT_EQ(again.progress.back()["processed"], 1);  // the blank file has no row and is read again
  std::string log = log_text(root);
  ASSERT_TRUE(log.starts_with(first_log));
  EXPECT_TRUE(log.substr(first_log.size()).find("Start building index") < 40) << log;
  EXPECT_TRUE(has(log.substr(first_log.size()), "Incremental: 2 unchanged files skipped, 1 to process")) << log;

  test::write_file(root / "a.txt", std::string(kPenguins) + " Krill is their food.");
  set_mtime(root / "a.txt", 2'000'000'000);
  EXPECT_EQ(build(h, root).progress.back()["file_count"], 1);
  auto paths = result_paths(h.ok("semantic_search", {{"query", "krill"}}));
  EXPECT_NE(std::find(paths.begin(), paths.end(), (root / "a.txt").string()), paths.end());
}

TEST_F(IndexCommands, FailedBatchesLeaveTheRootUnfinishedAndTheIndexWritable) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "a.txt", kPenguins);
  test::write_file(root / "scan.pdf", fixtures::make_pdf({.info = {{"Title", "(Glacier)"}}}));
  test::CommandHarness h;
  {
    // The database exists before the first build, with writers of chunk rows stopped.
    std::lock_guard lock(h.state->mu);
    ASSERT_TRUE(index::get_or_open_index(h.state->record, root.string(), true).has_value());
  }
  db_rows(root, "CREATE TRIGGER stop BEFORE INSERT ON file_chunks WHEN new.chunk_index = -1 "
                "BEGIN SELECT RAISE(ABORT, 'writer stopped'); END");
  auto b = build(h, root);
  // The metadata batch fails; the text file after it is still stored on the same connection.
  EXPECT_EQ(b.progress.back()["errors"], 1);
  EXPECT_EQ(b.progress.back()["file_count"], 1);
  EXPECT_TRUE(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'").empty());
  const std::string log = log_text(root);
  EXPECT_TRUE(has(log, "\u274c PDF metadata batch error: writer stopped")) << log;
  EXPECT_TRUE(has(log, "Index complete: 1/2 files (1 chunks), 1 errors, time ")) << log;

  db_rows(root, "DROP TRIGGER stop");
  EXPECT_EQ(build(h, root).progress.back()["file_count"], 1);
  EXPECT_EQ(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'"),
            (std::vector<std::string>{root.string()}));
}

TEST_F(IndexCommands, BuildRefusalsAndInitialisationFailure) {
  test::TempDir dir;
  test::CommandHarness h;
  // A folder that does not exist: its database cannot be created, and neither can its log.
  const std::string missing = (dir.path() / "gone").string();
  testing::internal::CaptureStderr();
  auto b = build(h, missing);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "Cannot open index log: ")) << err;
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_TRUE(b.errors[0].get<std::string>().starts_with("Failed to load index: ")) << b.errors[0];
  EXPECT_EQ(b.progress.back(), json::parse(R"({"processed":1,"total":1,"file_count":0,"chunk_count":0,"errors":1,
      "elapsed_secs":0.0,"estimated_remaining_secs":0.0,"phase":"fulltext","finished":true})"));
  EXPECT_EQ(h.ok("get_vector_index_status")["indexed_roots"], json::array());

  fs::remove(*index::model_dir() / index::kTokenizerFileName);
  h.events.clear();
  EXPECT_EQ(h.err("build_vector_index", {{"root", dir.path().string()}}), "Model not downloaded, please download first");
  EXPECT_TRUE(h.events.events().empty());
}
