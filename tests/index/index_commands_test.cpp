// The index commands through the dispatcher, on the tiny stand-in model installed as the
// downloaded model of the test's home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <set>

#include "doc_fixtures.hpp"
#include "core/lifetime.hpp"
#include "core/testing.hpp"
#include "index/embed_fixtures.hpp"
#include "index/index_build.hpp"
#include "index/index_state.hpp"
#include "index/index_write.hpp"
#include "index/model_files.hpp"
#include "index/startup.hpp"
#include "index/testing.hpp"
#include "index_fixture.hpp"
#include "support/test_support.hpp"

using namespace qv;
using core::json;
namespace fs = std::filesystem;

namespace {

// The two sentences have no topic in common, so a query about penguins has one fitting text and
// the other serves as the contrast.
const char* kPenguins = "Emperor penguins huddle together through the long antarctic winter to keep warm.";
const char* kRecipe = "Whisk the eggs with sugar, fold in the flour and bake the sponge for twenty minutes.";

// Links the small model fixtures into the model folder under the names the program looks for.
// Tests on the fixture run this through SetUp, and a test may remove one of the links without
// harming the fixture it points to.
void install_model() {
  auto dir = index::model_dir();
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(*dir);
  // Old links go first because create_symlink fails when the name already exists. Removing a
  // symlink takes away the link and leaves its target alone.
  fs::remove(*dir / index::kModelFileName);
  fs::remove(*dir / index::kTokenizerFileName);
  fs::create_symlink(test::embed_fixture("model.onnx"), *dir / index::kModelFileName);
  fs::create_symlink(test::embed_fixture("tokenizer.json"), *dir / index::kTokenizerFileName);
}

// Sets access and modification time to the same whole second, so a test can make a file look
// changed without waiting for the clock.
void set_mtime(const fs::path& p, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Rows of a query on the root's database, first column as text, through a connection of the test's own.
std::vector<std::string> db_rows(const fs::path& root, const std::string& q) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // Opened without the create flag, so asking about a root that has no database gives an empty
  // list and leaves no new file behind. An open that fails adds no test failure; a caller
  // expecting rows notices through its own comparison.
  if (sqlite3_open_v2((root / index::kIndexDbName).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // Prepares the first statement of the text only. Statements without rows, such as the trigger
    // ones below, take effect in the single step of the loop and return an empty list.
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto t = sqlite3_column_text(st, 0);
        // A NULL column has no text pointer and is stored as the word NULL, since building a
        // string from a null pointer is undefined.
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << q;
    }
    sqlite3_finalize(st);
  }
  // SQLite hands out a connection object even when opening fails, so the close stands outside the
  // success branch.
  sqlite3_close(db);
  return out;
}

// The event payloads of one build in the order they were sent, kept apart by kind.
struct Built {
  std::vector<json> progress;
  std::vector<json> errors;
};

// Runs one build to its end and returns its events. The events are cleared first so that those of
// an earlier build are not mixed in. The command answers as soon as the work is started, so the
// payloads may be read only after the wait.
Built build(test::CommandHarness& h, const fs::path& root) {
  h.events.clear();
  EXPECT_EQ(h.ok("build_vector_index", {{"root", root.string()}}), json("Index build started in background"));
  index::wait_for_index_builds();
  return {h.events.payloads("index-progress"), h.events.payloads("index-error")};
}

std::string log_text(const fs::path& root) { return test::read_file(root / index::kIndexLogName); }

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Keeps the order and any repeats of the reply, so that a caller can also use it to look for
// duplicate paths.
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

// One tree holds a file for each kind of choice the scan makes; the events, the database rows, a
// search and the log are then checked against the same set of files.
TEST_F(IndexCommands, BuildSkipsIneligibleFilesAndSearchFindsTheRest) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "notes/penguins.txt", kPenguins);
  test::write_file(root / "recipe.md", kRecipe);
  // 524,288 bytes is the largest text size still accepted; the next file is one byte longer and
  // gets no row.
  test::write_file(root / "exact.txt", std::string(524'288, 'a'));
  test::write_file(root / "big.txt", std::string(524'289, 'b'));
  // Whitespace alone passes the scan and counts as processed, but yields no text to store and so
  // no row.
  test::write_file(root / "blank.txt", "  \n\n\t ");
  test::write_file(root / "node_modules/pkg/readme.md", kPenguins);
  test::write_file(root / "Build/kept.txt", kRecipe);  // only the lower-case name is skipped
  test::write_file(root / "build/skipped.txt", kRecipe);
  test::write_file(root / ".env", "SECRET=1");
  test::write_file(root / "image.png", "png");
  // Has an office extension, so it is tried, but it cannot be unpacked. It ends up with a row and
  // no passages, unlike the blank text file.
  test::write_file(root / "broken.docx", "not a zip");
  test::write_file(root / "letter.docx", fixtures::make_docx({"Quarterly penguin census results"}));
  test::write_file(root / "report.PDF",
                   fixtures::make_pdf({.info = {{"Title", "(Annual Glacier Survey)"}, {"Author", "(Ada)"}}}));
  // Neither this link nor the pipe made next may be indexed. Opening a pipe for reading waits for
  // a writer, so a build that tried to read it would hang.
  fs::create_symlink(root / "recipe.md", root / "link.md");
  ::mkfifo((root / "pipe.txt").c_str(), 0600);

  test::CommandHarness h;
  auto b = build(h, root);
  ASSERT_FALSE(b.progress.empty());
  EXPECT_EQ(b.progress.front(), json::parse(R"({"processed":0,"total":0,"file_count":0,"chunk_count":0,"errors":0,
      "elapsed_secs":0.0,"estimated_remaining_secs":0.0,"phase":"scan","finished":false})"));
  // Runs of equal phases are folded into one entry, so the check covers the order of phases and
  // not how many events each one sent.
  std::vector<std::string> phases;
  for (const auto& p : b.progress)
    if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"scan", "metadata", "native", "fulltext", "native", "fulltext"}));
  const json last = b.progress.back();
  EXPECT_TRUE(last["finished"]);
  // One PDF, two office documents and five text files make 8. The five texts are penguins, recipe,
  // exact, blank and Build/kept. Taking off the blank file and the broken document leaves the 6
  // counted next.
  EXPECT_EQ(last["processed"], 8);
  EXPECT_EQ(last["file_count"], 6);  // the broken document is marked done without a chunk
  EXPECT_TRUE(b.errors.empty());

  // Collected into a set because the query asks for no order. It holds 7 paths, one more than the
  // file count, as the broken document has a row too.
  const std::set<std::string> stored = [&] {
    auto v = db_rows(root, "SELECT file_path FROM file_meta");
    return std::set<std::string>(v.begin(), v.end());
  }();
  const auto p = [&](const char* rel) { return (root / rel).string(); };
  EXPECT_EQ(stored, (std::set<std::string>{p("notes/penguins.txt"), p("recipe.md"), p("exact.txt"),
                                            p("Build/kept.txt"), p("broken.docx"), p("letter.docx"),
                                            p("report.PDF")}));
  // The PDF's row stays at the metadata stage, and its title is nevertheless found by the search
  // further down.
  EXPECT_EQ(db_rows(root, "SELECT stage FROM file_meta WHERE file_path = '" + p("report.PDF") + "'"),
            (std::vector<std::string>{"metadata"}));
  // This key marks a root as completely built. Other tests here check that it is absent after
  // failed batches and after a build that was cut short.
  EXPECT_EQ(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'"),
            (std::vector<std::string>{root.string()}));

  auto found = h.ok("semantic_search", {{"query", "antarctic penguins"}});
  auto paths = result_paths(found);
  // Checks that the file is among the results and not that it comes first, so the test does not
  // depend on how the small model ranks them.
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
  // regex_match has to cover the whole line, so text that spilled onto a second line without a
  // time stamp would fail here.
  static const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  // The command returns the log without its final newline, hence one character less than the file.
  // The log is short enough here to come back whole.
  EXPECT_EQ(h.ok("get_index_log", {{"root", root.string()}}), json(log.substr(0, log.size() - 1)));
}

TEST_F(IndexCommands, RebuildOfAFinishedRootUpdatesOnlyChangedFiles) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "a.txt", kPenguins);
  test::write_file(root / "b.txt", kRecipe);
  test::write_file(root / "blank.txt", " \n");
  test::CommandHarness h;
  // Two of the three files are stored; the blank one leaves no row, which matters for the second
  // build.
  EXPECT_EQ(build(h, root).progress.back()["file_count"], 2);
  const std::string first_log = log_text(root);

  // The finished root is updated, not refused; unchanged files are passed over.
  auto again = build(h, root);
  EXPECT_EQ(again.progress.back()["file_count"], 0);
  EXPECT_EQ(again.progress.back()["processed"], 1);  // the blank file has no row and is read again
  std::string log = log_text(root);
  // The second build appends to the log. Cutting off the text of the first build leaves the lines
  // of the second for the checks that follow.
  ASSERT_TRUE(log.starts_with(first_log));
  // Shows that the new part begins with the start line. The time stamp and its space take 26
  // bytes, the three bars 9 and another space 1, so the words are found at offset 36, below 40.
  EXPECT_TRUE(log.substr(first_log.size()).find("Start building index") < 40) << log;
  EXPECT_TRUE(has(log.substr(first_log.size()), "Incremental: 2 unchanged files skipped, 1 to process")) << log;

  test::write_file(root / "a.txt", std::string(kPenguins) + " Krill is their food.");
  // A time far from the present makes the change visible even when both writes of the file fall
  // within the same second.
  set_mtime(root / "a.txt", 2'000'000'000);
  // The count covers what this run stored and not the whole index: the rewritten file gives 1,
  // while the unchanged recipe adds nothing.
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
    // Opening with creation allowed sets up the tables, which must exist before a trigger can be
    // put on one of them. The lock is held because the record is shared state, and the block ends
    // it before the build starts.
    ASSERT_TRUE(index::get_or_open_index(h.state->record, root.string(), true).has_value());
  }
  // The trigger refuses rows with chunk index -1, which stops the PDF metadata batch and lets the
  // text file's rows through. ABORT undoes the failing statement but leaves an open transaction
  // open, so the build has to end it itself before the next batch can be stored.
  db_rows(root, "CREATE TRIGGER stop BEFORE INSERT ON file_chunks WHEN new.chunk_index = -1 "
                "BEGIN SELECT RAISE(ABORT, 'writer stopped'); END");
  auto b = build(h, root);
  // The metadata batch fails; the text file after it is still stored on the same connection.
  EXPECT_EQ(b.progress.back()["errors"], 1);
  EXPECT_EQ(b.progress.back()["file_count"], 1);
  // One failed batch is enough to keep the root from being marked as complete.
  EXPECT_TRUE(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'").empty());
  const std::string log = log_text(root);
  EXPECT_TRUE(has(log, "\u274c PDF metadata batch error: writer stopped")) << log;
  // One of the two files was stored, and the failed one is counted under errors and not silently
  // dropped from the total.
  EXPECT_TRUE(has(log, "Index complete: 1/2 files (1 chunks), 1 errors, time ")) << log;

  db_rows(root, "DROP TRIGGER stop");
  // With the trigger gone the second build stores just the PDF, since the text file is unchanged.
  // That completes the root, and its mark appears.
  EXPECT_EQ(build(h, root).progress.back()["file_count"], 1);
  EXPECT_EQ(db_rows(root, "SELECT value FROM index_meta WHERE key = 'indexed_root'"),
            (std::vector<std::string>{root.string()}));
}

TEST_F(IndexCommands, BuildRefusalsAndInitialisationFailure) {
  test::TempDir dir;
  test::CommandHarness h;
  // A folder that does not exist: its database cannot be created, and neither can its log.
  const std::string missing = (dir.path() / "gone").string();
  // The log cannot be opened in a missing folder, so its complaint goes to the error stream. The
  // capture has to begin before the build and is read after build has waited for it.
  testing::internal::CaptureStderr();
  auto b = build(h, missing);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "Cannot open index log: ")) << err;
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_TRUE(b.errors[0].get<std::string>().starts_with("Failed to load index: ")) << b.errors[0];
  // Even a build that fails before any scan ends with one closing event, with 1 of 1 processed and
  // one error, so a listener waiting for the finished flag is released.
  EXPECT_EQ(b.progress.back(), json::parse(R"({"processed":1,"total":1,"file_count":0,"chunk_count":0,"errors":1,
      "elapsed_secs":0.0,"estimated_remaining_secs":0.0,"phase":"fulltext","finished":true})"));
  // A root whose index could not be opened is not added to the list of roots.
  EXPECT_EQ(h.ok("get_vector_index_status")["indexed_roots"], json::array());

  // One missing file of the two counts as no model. The request is then refused at once, with an
  // error reply and no events.
  fs::remove(*index::model_dir() / index::kTokenizerFileName);
  h.events.clear();
  EXPECT_EQ(h.err("build_vector_index", {{"root", dir.path().string()}}), "Model not downloaded, please download first");
  EXPECT_TRUE(h.events.events().empty());
}

TEST_F(IndexCommands, RootsChangedByTwoRunningCopiesAreAllKept) {
  const auto file = *index::index_roots_path();
  // Written before the two harnesses are made, because each reads the list when it starts.
  test::write_file(file, R"(["/gone", "/kept"])");
  test::TempDir added;
  test::CommandHarness one, two;  // two copies of the program, both started with that list
  one.ok("build_vector_index", {{"root", added.path().string()}});
  index::wait_for_index_builds();
  // The second copy still remembers the list it started with, in which the added root is missing.
  // Saving that memory would lose the root, so the removal has to be applied to the list now in
  // the file: gone, kept, added becomes kept, added.
  two.ok("remove_index_root", {{"root", "/gone"}});
  const json want = json::array({"/kept", added.path().string()});
  EXPECT_EQ(json::parse(test::read_file(file)), want);
  const json status = two.ok("get_vector_index_status");
  json listed = json::array();
  // The second copy's own status must show the merged list as well, not just the file.
  for (const auto& r : status["indexed_roots"]) listed.push_back(r["root"]);
  EXPECT_EQ(listed, want);
}

TEST_F(IndexCommands, EmptyAndRelativeRootsAreRefusedAndWriteNothing) {
  test::TempDir cwd;
  const fs::path before = fs::current_path();
  // A relative root would be resolved against the working folder, so an empty one is used and
  // anything written by mistake shows up there. The setting belongs to the whole process and is
  // put back before the final checks.
  fs::current_path(cwd.path());
  test::CommandHarness h;
  for (const std::string root : {"", "relative/dir", "."}) {
    EXPECT_EQ(h.err("build_vector_index", {{"root", root}}),
              "Index root is not an absolute folder path: \"" + root + "\"");
    EXPECT_FALSE(h.call("load_existing_index", {{"root", root}}).ok);
  }
  // Should a build have been started after all, its files must be on disk before the folder is
  // checked for being empty.
  index::wait_for_index_builds();
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  EXPECT_FALSE(fs::exists(*index::index_roots_path()));
}

TEST_F(IndexCommands, ABuildThatThrowsStillEndsWithItsErrorAndOneFinalEvent) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.txt", kPenguins);
  test::CommandHarness h;
  // The exception is thrown on the build's own path and has to be turned into an event there. The
  // hook is global, so it is cleared once build has waited for the work to end; otherwise later
  // tests would fail too.
  index::index_build_after_scan_hook = [] { throw std::runtime_error("disk gone"); };
  Built b = build(h, dir.path());
  index::index_build_after_scan_hook = nullptr;
  EXPECT_EQ(b.errors, std::vector<json>{json("Index build failed: disk gone")});
  ASSERT_FALSE(b.progress.empty());
  // Counts the closing events, because a build that reported its end both in the normal way and in
  // the error handling would pass a check of the last event alone.
  int finished = 0;
  for (const auto& e : b.progress) finished += e["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(b.progress.back()["finished"]);
  EXPECT_EQ(b.progress.back()["phase"], "fulltext");
  EXPECT_EQ(b.progress.back()["errors"], 1);
}

// Closing a host while a build and a scan run: both stop and are waited for before the host
// (here the event sink) goes, and the database holds whole files only.
TEST_F(IndexCommands, ShutdownStopsRunningWorkBeforeTheHostGoesAndKeepsTheIndexWhole) {
  test::TempDir dir;
  // Enough files that the build is still busy when the shutdown comes. They are spread over 30
  // folders of 100, and the number in each text makes the contents differ.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    test::write_file(dir.path() / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"),
                     std::string(i % 2 ? kPenguins : kRecipe) + " Number " + std::to_string(i) + ".");
  // Held by pointer so the host can be destroyed in the middle of the test, while the checks go
  // on.
  auto h = std::make_unique<test::CommandHarness>();
  h->ok("build_vector_index", {{"root", dir.path().string()}});
  // Shared with the callback, which may run on another thread, so the promise lives as long as
  // either side needs it.
  auto scan = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  h->dispatcher.dispatch("search_file_content",
                         json{{"taskId", 5}, {"root", dir.path().string()}, {"pattern", "no such text"}}.dump(),
                         [scan](bool ok, std::string text) { scan->set_value({ok, std::move(text)}); });
  // Shut down once the build has stored its first batch.
  for (int i = 0; i < 6000; ++i) {
    bool storing = false;
    for (const auto& e : h->events.payloads("index-progress")) storing = storing || e["file_count"].get<int>() > 0;
    if (storing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The order matters: new work is refused first, then running work is waited for, and the host
  // may go only after that. Destroying it sooner would leave the threads with a dead event sink.
  core::request_shutdown();
  ASSERT_TRUE(core::wait_for_no_activity(std::chrono::seconds(60)));
  EXPECT_EQ(h->dispatcher.call("list_directory", json{{"path", "/"}}.dump()).text, "The program is closing");
  // Taken now because the events go away with the host.
  auto progress = h->events.payloads("index-progress");
  h.reset();  // the host goes; nothing may use it from here on
  // The shutdown flag is shared by the process, so it is cleared for the second build below and
  // for later tests.
  core::reset_shutdown_for_tests();

  auto fut = scan->get_future();
  // A wait of zero seconds: the scan must already have answered before the host went, even though
  // it was interrupted.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [scan_ok, scan_reply] = fut.get();
  EXPECT_TRUE(scan_ok) << scan_reply;
  int finished = 0;
  for (const auto& e : progress) finished += e["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(progress.back()["finished"]);

  EXPECT_EQ(db_rows(dir.path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto stored = db_rows(dir.path(), "SELECT COUNT(*) FROM file_meta");
  EXPECT_LT(std::stoi(stored.at(0)), kFiles);  // cut short, so not marked finished
  EXPECT_TRUE(db_rows(dir.path(), "SELECT value FROM index_meta WHERE key = 'indexed_root'").empty());
  // All the files here have text, so a file row without passages would be the trace of a file
  // stored by halves.
  EXPECT_EQ(db_rows(dir.path(), "SELECT COUNT(*) FROM file_meta m WHERE NOT EXISTS "
                                "(SELECT 1 FROM file_chunks c WHERE c.file_path = m.file_path)"),
            std::vector<std::string>{"0"});
  // The next run takes the build up again and stores the rest.
  test::CommandHarness again;
  Built b = build(again, dir.path());
  EXPECT_TRUE(b.errors.empty());
  // The files stored before the shutdown and those added by this run must together make all 3000.
  EXPECT_EQ(db_rows(dir.path(), "SELECT COUNT(*) FROM file_meta"), std::vector<std::string>{std::to_string(kFiles)});
}

TEST(IndexRoots, StartingUpCreatesNoDataFolderAndNoLockFile) {
  const auto file = *index::index_roots_path();
  // Starts from a home without the data folder, so that any folder or lock file found later was
  // made by loading the state.
  fs::remove_all(file.parent_path());
  auto state = index::load_vector_index_state();
  EXPECT_TRUE(state->record.roots.empty());
  EXPECT_FALSE(fs::exists(file.parent_path()));  // a later legacy move can still take its place
  test::write_file(file, R"(["/r"])");
  state = index::load_vector_index_state();
  EXPECT_EQ(state->record.roots, std::vector<std::string>{"/r"});
  // Reading an existing list must not leave a lock file beside it either.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"index_roots.json"});
}

// A file that is not a plain array of strings counts as an empty list, with no attempt to rescue
// the good entries. Space around the array is accepted, and repeated roots are kept as they stand.
TEST(IndexRoots, RootsFileIsReadWholeOrNotAtAll) {
  const auto file = *index::index_roots_path();
  struct Case {
    const char* text;
    json roots;
  } cases[] = {
      {nullptr, json::array()},
      {R"({"a": 1})", json::array()},
      {"3", json::array()},
      {R"(["/r", 1])", json::array()},
      {R"(["/r"] x)", json::array()},
      {" [\"/r\", \"/s\", \"/r\"] \n", json::array({"/r", "/s", "/r"})},
  };
  for (const auto& c : cases) {
    // Removed on each round so that the case with a null text really runs without a file.
    fs::remove(file);
    if (c.text) test::write_file(file, c.text);
    test::CommandHarness h;
    auto status = h.ok("get_vector_index_status");
    json listed = json::array();
    for (const auto& r : status["indexed_roots"]) listed.push_back(r["root"]);
    EXPECT_EQ(listed, c.roots) << (c.text ? c.text : "(no file)");
    // The single root field repeats the first entry of the list, and is null when the list is
    // empty.
    EXPECT_EQ(status["indexed_root"], c.roots.empty() ? json(nullptr) : c.roots[0]);
    // Listing saved roots opens none of their databases, so no index counts as loaded.
    EXPECT_FALSE(status["is_index_loaded"]);
    EXPECT_EQ(status["indexed_file_count"], 0);
  }
  // The last case: one removal drops both entries, and the file is rewritten in the pretty form.
  test::CommandHarness h;
  auto before = h.ok("get_vector_index_status");
  // Removing a root that is not listed is no error and returns the unchanged status.
  EXPECT_EQ(h.ok("remove_index_root", {{"root", "/never"}}), before);
  auto after = h.ok("remove_index_root", {{"root", "/r"}});
  EXPECT_EQ(after["indexed_root"], "/s");
  EXPECT_EQ(test::read_file(file), "[\n  \"/s\"\n]");
  h.ok("remove_index_root", {{"root", "/s"}});
  EXPECT_EQ(test::read_file(file), "[]");
}

TEST_F(IndexCommands, LoadExistingIndexAndStatus) {
  test::TempDir a, legacy, empty;
  test::CommandHarness h;
  const auto roots_file = *index::index_roots_path();

  EXPECT_EQ(h.err("load_existing_index", {{"root", a.path().string()}}),
            "Index database does not exist, please build index first");
  // A refused load must leave nothing behind, neither a saved list nor an empty database.
  EXPECT_FALSE(fs::exists(roots_file));
  EXPECT_FALSE(fs::exists(a.path() / index::kIndexDbName));

  // A database under the earlier name is moved to the current name and loaded.
  {
    auto e = std::make_shared<test::WordEmbedder>();
    // Built straight through the index functions with a word-based test embedder, so that a filled
    // database exists under the earlier name. The block closes it again before the command renames
    // the file.
    auto idx = index::open_vector_index(legacy.path() / index::kLegacyIndexDbName, test::step_of(e), true);
    ASSERT_TRUE(idx.has_value());
    test::write_file(legacy.path() / "x.txt", kPenguins);
    ASSERT_TRUE(index::index_file_batch(**idx, {{legacy.path() / "x.txt", kPenguins, "plain"}}).has_value());
  }
  auto st = h.ok("load_existing_index", {{"root", legacy.path().string()}});
  EXPECT_TRUE(fs::exists(legacy.path() / index::kIndexDbName));
  EXPECT_FALSE(fs::exists(legacy.path() / index::kLegacyIndexDbName));
  EXPECT_TRUE(st["is_index_loaded"]);
  EXPECT_EQ(st["indexed_file_count"], 1);
  EXPECT_EQ(st["indexed_roots"][0]["root"], legacy.path().string());
  EXPECT_TRUE(st["indexed_roots"][0]["last_built_at"].is_number_unsigned());

  {
    auto e = std::make_shared<test::WordEmbedder>();
    ASSERT_TRUE(index::open_vector_index(empty.path() / index::kIndexDbName, test::step_of(e), true).has_value());
  }
  // An empty database is refused, yet its root joins the list, as the second entry in the status
  // below shows.
  EXPECT_EQ(h.err("load_existing_index", {{"root", empty.path().string()}}),
            "Index database is empty, please build index first");
  st = h.ok("get_vector_index_status");
  ASSERT_EQ(st["indexed_roots"].size(), 2u);
  EXPECT_EQ(st["indexed_roots"][1]["file_count"], 0);

  // A fresh state sees the saved roots; counting a root that is not open creates no database.
  fs::remove(empty.path() / index::kIndexDbName);
  test::CommandHarness fresh;
  st = fresh.ok("get_vector_index_status");
  // The count comes from the database on disk, since this new state has opened nothing. The other
  // root's database was just removed and therefore shows zeros and no build time.
  EXPECT_EQ(st["indexed_roots"][0]["file_count"], 1);
  EXPECT_EQ(st["indexed_roots"][1], json::parse(R"({"root":")" + empty.path().string() +
                                                R"(","file_count":0,"chunk_count":0,"last_built_at":null})"));
  EXPECT_FALSE(fs::exists(empty.path() / index::kIndexDbName));
  // The installed model is a symlink, so the size reported must be that of its target and not of
  // the link.
  EXPECT_EQ(st["model_size"], fs::file_size(test::embed_fixture("model.onnx")));
  EXPECT_TRUE(st["model_downloaded"]);
}

// A build's group of passages holds the model (with a model of real size, hundreds of
// milliseconds a group, and more groups queue behind it); a search issued then embeds its query
// beside that group and answers before the build runs any further group.
TEST_F(IndexCommands, ASearchDuringABuildAnswersBeforeTheBuildsRemainingGroups) {
  test::TempDir dir;
  const fs::path root = dir.path();
  test::write_file(root / "penguins.txt", kPenguins);
  test::CommandHarness h;
  // The first build puts the penguin file in the index, giving the search something to find while
  // the second build is held up.
  build(h, root);
  for (int i = 0; i < 300; ++i)
    test::write_file(root / "more" / ("f" + std::to_string(i) + ".txt"),
                     std::string(kRecipe) + " Batch item " + std::to_string(i) + ".");

  // Holds the build inside its first group until released. It is declared after the harness and so
  // is destroyed before it; a failed assertion therefore still frees the build and waits for it
  // while the harness is alive.
  struct HeldModel {
    std::mutex mu;
    std::condition_variable cv;
    int groups_started = 0;
    bool released = false;
    void release() {
      {
        std::lock_guard lock(mu);
        // Stays set, so groups that reach the hook later pass straight through.
        released = true;
      }
      cv.notify_all();
    }
    // Whatever the outcome, the build runs to its end before the hook goes.
    ~HeldModel() {
      release();
      index::wait_for_index_builds();
      index::batch_inference_hook = nullptr;
    }
  } held;
  index::batch_inference_hook = [&held] {
    std::unique_lock lock(held.mu);
    // The count is raised before waiting, which tells the test that a group is now held. The wait
    // gives up the mutex, so the test can read the count meanwhile.
    ++held.groups_started;
    held.cv.notify_all();
    held.cv.wait(lock, [&] { return held.released; });
  };
  h.events.clear();
  EXPECT_EQ(h.ok("build_vector_index", {{"root", root.string()}}), json("Index build started in background"));
  {
    std::unique_lock lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(60), [&] { return held.groups_started > 0; }));
  }
  // Runs on its own thread so that a search stuck behind the build shows up as a timeout and does
  // not hang the test.
  auto search = std::async(std::launch::async, [&h] { return h.call("semantic_search", {{"query", "penguins"}}); });
  const bool answered = search.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int groups_then;
  {
    std::lock_guard lock(held.mu);
    // Read before the release, because the remaining groups start right after it. A value of 1
    // means that no second group ran before the search answered.
    groups_then = held.groups_started;
  }
  // Released before the results are checked: a search that was still waiting could otherwise never
  // finish, and the get below would block.
  held.release();
  EXPECT_TRUE(answered) << "the search waited for the build's groups";
  EXPECT_EQ(groups_then, 1);
  auto reply = search.get();
  ASSERT_TRUE(reply.ok) << reply.text;
  auto paths = result_paths(json::parse(reply.text));
  EXPECT_NE(std::find(paths.begin(), paths.end(), (root / "penguins.txt").string()), paths.end()) << reply.text;

  index::wait_for_index_builds();
  EXPECT_TRUE(h.events.payloads("index-error").empty());
  // The first file and the 300 added ones.
  EXPECT_EQ(db_rows(root, "SELECT COUNT(*) FROM file_meta"), std::vector<std::string>{"301"});
}

TEST_F(IndexCommands, SearchAcrossRootsAndDelete) {
  test::TempDir dir;
  // One root lies inside the other, so the two inner files are indexed twice and a search over
  // both roots meets them twice.
  const fs::path outer = dir.path() / "outer", inner = dir.path() / "outer/inner";
  test::write_file(outer / "recipe.md", kRecipe);
  test::write_file(inner / "penguins.txt", kPenguins);
  test::write_file(inner / "more.txt", std::string(kPenguins) + " Again.");
  test::CommandHarness h;
  EXPECT_EQ(h.err("semantic_search", {{"query", "penguins"}}), "Vector index not initialized. Please build index first.");
  EXPECT_EQ(h.err("delete_vector_index", {{"filePath", "/x"}}), "Vector index not initialized");
  build(h, outer);
  build(h, inner);

  auto r = h.ok("semantic_search", {{"query", "penguins"}});
  auto paths = result_paths(r);
  // A set of the paths is as large as the list when each path appears once, so hits on the same
  // file from both roots have been merged.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << r;
  EXPECT_EQ(r["searched_roots"], json::array({outer.string(), inner.string()}));
  // Files are counted per root: 3 under outer and 2 under inner make 5, although only 3 different
  // files exist.
  EXPECT_EQ(r["searched_file_count"], 5);
  EXPECT_EQ(r["result_roots"].size(), r["results"].size());
  for (const auto& e : r["results"]) {
    EXPECT_FALSE(e["is_dir"]);
    EXPECT_EQ(e["name"], fs::path(e["path"].get<std::string>()).filename().string());
  }

  // The limit cuts the results and not the search, so the file count stays at 5 even with a limit
  // of zero.
  for (const json& limit : {json(0), json(1)}) {
    auto lim = h.ok("semantic_search", {{"query", "penguins"}, {"maxResults", limit}});
    EXPECT_EQ(lim["results"].size(), limit.get<std::size_t>());
    EXPECT_EQ(lim["searched_file_count"], 5);
  }
  // The largest limit must not overflow in any arithmetic done on it.
  EXPECT_TRUE(h.call("semantic_search", {{"query", "penguins"}, {"maxResults", UINT64_MAX}}).ok);

  // A deleted file is left out; a path dropped from every index is no longer found.
  fs::remove(inner / "more.txt");
  // The rows of the removed file are still in both indexes; the search itself has to leave out
  // paths that no longer exist.
  paths = result_paths(h.ok("semantic_search", {{"query", "penguins"}}));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), (inner / "more.txt").string()), 0);
  // The file stays on disk, so its absence from the next search comes from the deletion, which has
  // to reach both indexes. A path that no index knows gets the same reply.
  EXPECT_EQ(h.ok("delete_vector_index", {{"filePath", (inner / "penguins.txt").string()}}), "Deleted");
  EXPECT_EQ(h.ok("delete_vector_index", {{"filePath", "/nowhere.txt"}}), "Deleted");
  paths = result_paths(h.ok("semantic_search", {{"query", "penguins"}}));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), (inner / "penguins.txt").string()), 0);
}

TEST(IndexLogCommand, TailOfTheLog) {
  test::TempDir root;
  test::CommandHarness h;
  EXPECT_EQ(h.ok("get_index_log", {{"root", root.path().string()}}), "");
  EXPECT_EQ(h.ok("get_index_log", {{"root", (root / "missing").string()}}), "");
  std::string log, want;
  for (int i = 1; i <= 250; ++i) {
    log += "line " + std::to_string(i) + "\r\n";
    // Of the 250 lines the last 200 are expected, which are numbers 51 to 250. They are joined by
    // plain newlines, without the carriage returns and without a newline at the end.
    if (i > 50) want += (want.empty() ? "" : "\n") + ("line " + std::to_string(i));
  }
  test::write_file(root / index::kIndexLogName, log);
  EXPECT_EQ(h.ok("get_index_log", {{"root", root.path().string()}}), want);
  test::write_file(root / index::kIndexLogName, "a\n\nb");
  // Blank lines inside the log are kept, and a last line without a newline still counts.
  EXPECT_EQ(h.ok("get_index_log", {{"root", root.path().string()}}), "a\n\nb");
  // The byte after the first line is not valid UTF-8, so the command reports an error and returns
  // no part of the log.
  test::write_file(root / index::kIndexLogName, "ok\n\xff\n");
  EXPECT_TRUE(h.err("get_index_log", {{"root", root.path().string()}}).starts_with("Failed to read index log: "));
  std::filesystem::remove(root / index::kIndexLogName);
  // A folder in place of the log gives a read error, unlike a missing log, which counts as empty.
  std::filesystem::create_directory(root / index::kIndexLogName);
  EXPECT_EQ(h.err("get_index_log", {{"root", root.path().string()}}),
            "Failed to read index log: Is a directory (os error 21)");
}

TEST(IndexLogLine, FormatAndTrimming) {
  static const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] msg  \n)");
  EXPECT_TRUE(std::regex_match(index::index_log_line("msg  "), stamped)) << index::index_log_line("msg  ");
  test::TempDir root;
  testing::internal::CaptureStderr();
  {
    // The block ends the log object before its file is read. The same line goes two ways: without
    // its trailing spaces to the error stream, and unchanged to the file.
    index::IndexLog log(root.path().string());
    log.line("trailing  ");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("] trailing\n")) << err;
  EXPECT_TRUE(log_text(root.path()).ends_with("] trailing  \n"));
}

// The checks work from path and size alone, so none of these files has to exist. Sizes come in
// pairs at each limit: the limit itself is accepted and one byte more is refused.
TEST(IndexScan, Eligibility) {
  struct Case {
    const char* path;
    std::uint64_t size;
    bool text, pdf, office;
  } cases[] = {
      {"/r/a.txt", 524'288, true, false, false},
      {"/r/a.txt", 524'289, false, false, false},
      {"/r/report.PDF", 52'428'800, false, true, false},
      {"/r/report.pdf", 52'428'801, false, false, false},
      {"/r/archive.pdf.zip", 10, false, false, false},
      {"/r/a.docx", 20'971'520, false, false, true},
      {"/r/a.docx", 20'971'521, false, false, false},
      {"/build/docs/a.txt", 1, false, false, false},
      {"/Build/docs/a.txt", 1, true, false, false},
      {"/r/x/.env", 1, false, false, false},
      {"/r/.DS_Store", 1, false, false, false},
      {"/r/node_modules/a.pdf", 1, false, false, false},
      {"/r/a.txt", UINT64_MAX, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index::is_index_text_file(c.path, c.size), c.text) << c.path << " " << c.size;
    EXPECT_EQ(index::is_pdf_candidate(c.path, c.size), c.pdf) << c.path << " " << c.size;
    EXPECT_EQ(index::is_office_candidate(c.path, c.size), c.office) << c.path << " " << c.size;
  }
}

TEST_F(IndexCommands, AHomeIndexLeavesOutTheProgramsDataAndEveryTrash) {
  const fs::path home = std::getenv("HOME");
  test::write_file(home / "notes/penguins.txt", kPenguins);
  test::write_file(home / ".quorrelin/tags.json", R"({"Work":["/x"]})");
  test::write_file(home / ".quorrelin/config/trash_journal.json", "[]");
  // This file would be indexed anywhere else, so its absence shows that the trash folder was
  // skipped. The same holds for the two deleted files on the stick.
  test::write_file(home / ".local/share/Trash/files/old-penguins.txt", kPenguins);
  test::write_file(home / ".local/share/Trash/info/old-penguins.txt.trashinfo", "[Trash Info]\nPath=/x\n");
  test::write_file(home / "stick/.Trash-0/files/deleted.md", kRecipe);
  test::write_file(home / "stick/.Trash/0/files/deleted.txt", kRecipe);
  // Shows that the trash folders are left out and not the whole folder that contains them.
  test::write_file(home / "stick/kept.md", kRecipe);

  test::CommandHarness h;
  build(h, home);
  auto v = db_rows(home, "SELECT file_path FROM file_meta");
  EXPECT_EQ(std::set<std::string>(v.begin(), v.end()),
            (std::set<std::string>{(home / "notes/penguins.txt").string(), (home / "stick/kept.md").string()}));
}

TEST_F(IndexCommands, ScanCountsFilesOfSkippedFoldersAndReportsEvery2000) {
  test::TempDir dir;
  // None of these files can be indexed, but the scan still counts them as visited.
  for (int i = 0; i < 4000; ++i) test::write_file(dir / ("node_modules/m" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".js"), "x");
  test::CommandHarness h;
  auto b = build(h, dir.path());
  std::vector<std::uint64_t> visited;
  // Leaves out the opening scan event, which reports zero. What remains is one event per 2000
  // visited files.
  for (const auto& p : b.progress)
    if (p["phase"] == "scan" && p["processed"] != 0) visited.push_back(p["processed"]);
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{2000, 4000}));
  // With nothing to index the closing event still reports 1 processed, the same form as when the
  // index could not be opened.
  EXPECT_EQ(b.progress.back()["processed"], 1);
  EXPECT_TRUE(b.progress.back()["finished"]);
  EXPECT_TRUE(has(log_text(dir.path()), "File scan: 0 PDFs, 0 office docs, 0 text files")) << log_text(dir.path());
  EXPECT_TRUE(has(log_text(dir.path()), "No indexable files, skipping"));
}

// The index holds the text of the user's files: another user of the machine reads none of it,
// even in a folder everyone may list, and files left readable by an earlier version are
// tightened when the index is opened again.
TEST_F(IndexCommands, IndexFilesAreReadableByTheUserAlone) {
  test::TempDir dir;
  const fs::path root = dir.path();
  // The folder is opened up on purpose, so that the files' own permissions are what keeps others
  // out.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  test::write_file(root / "private.txt", kPenguins);
  ASSERT_EQ(::chmod((root / "private.txt").c_str(), 0600), 0);
  // The two side files of SQLite's write-ahead log exist while a connection is open and can hold
  // the same text, so they are checked as well. That is why the checks run while the harness is
  // alive.
  const std::vector<fs::path> files = {root / index::kIndexDbName, fs::path(root / index::kIndexDbName).concat("-wal"),
                                       fs::path(root / index::kIndexDbName).concat("-shm"), root / index::kIndexLogName};
  auto others_read = [&] {
    // Tries to open the files as another user and names those that opened, which tests the real
    // effect and not just the mode bits.
    return test::as_unprivileged([&] {
      std::string opened;
      for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) opened += f.filename().string() + " ";
        if (fd >= 0) ::close(fd);
      }
      return opened;
    });
  };
  auto loose = [&] {
    std::string out;
    for (const auto& f : files) {
      struct stat st {};
      // A missing file is reported too, so the check cannot pass merely because there was nothing
      // to look at.
      if (::stat(f.c_str(), &st) != 0) out += f.filename().string() + " missing ";
      else if (st.st_mode & 077) out += f.filename().string() + " ";
    }
    return out;
  };
  {
    test::CommandHarness h;
    build(h, root);
    EXPECT_EQ(loose(), "");
    EXPECT_EQ(others_read(), "");
  }
  // Closing the last connection normally removes the two side files, so this may find fewer files
  // than before, and its result is not checked.
  for (const auto& f : files) ::chmod(f.c_str(), 0644);
  // Proves that the other user can open a loosened file, so the empty answers before and after
  // come from the permissions and not from the helper.
  ASSERT_EQ(others_read().empty(), false);
  test::CommandHarness again;
  build(again, root);
  EXPECT_EQ(loose(), "");
  EXPECT_EQ(others_read(), "");
}
