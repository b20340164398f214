/*
 * Exercises JsonStore against real files in a temporary folder: round trips, a crash in the middle
 * of a save, damaged files, concurrent writers, and paths that cannot be opened or are no regular
 * files. Besides return values, the tests look at the folder itself, since what lies beside the
 * store file matters too. Where a test forks, the child leaves through _exit, which runs no
 * destructors, so it does not tear down the parent's TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "core/json_store.hpp"
#include "core/testing.hpp"
#include "support/test_support.hpp"

namespace {

using namespace qv::core;
using qv::test::TempDir;

TEST(JsonStore, MissingFileLoadsEmptyAndUpdatesRoundTrip) {
  TempDir dir;
  // The tags folder does not exist yet, so the update has to create it.
  JsonStore store(dir / "tags" / "tags.json");
  EXPECT_TRUE(store.load().is_null());
  ASSERT_TRUE(store.update([](ojson& doc) {
    doc["b"] = ojson::array({"/x"});
    doc["a"] = ojson::array();
    return true;
  }));
  auto text = qv::test::read_file(dir / "tags" / "tags.json");
  // Key b stays ahead of a, in the order of insertion, and the default layout indents by two
  // spaces; the stores made with -1 below are expected to write compact text.
  EXPECT_EQ(text, "{\n  \"b\": [\n    \"/x\"\n  ],\n  \"a\": []\n}");
  EXPECT_EQ(store.load()["b"][0], "/x");
}

TEST(JsonStore, CrashBetweenWriteAndRenameKeepsOldContent) {
  TempDir dir;
  auto file = dir / "trash_journal.json";
  JsonStore store(file, -1);
  ASSERT_TRUE(store.save(ojson{{"k", "old"}}));
  pid_t pid = fork();
  if (pid == 0) {
    // The hook is set only in the child's memory. It ends the child with 3 just before the rename,
    // while a save that never reached the hook would end with 0, so the status proves where the
    // child stopped.
    json_store_before_rename_hook = [] { _exit(3); };
    (void)store.save(ojson{{"k", "new"}});
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(store.load()["k"], "old");
  EXPECT_EQ(qv::test::read_file(file), R"({"k":"old"})");
}

TEST(JsonStore, UnparsableFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  auto file = dir / "index_roots.json";
  qv::test::write_file(file, "{\"roots\": [\"/a\", ");
  JsonStore store(file, -1);
  EXPECT_TRUE(store.load().is_null());
  ASSERT_TRUE(store.update([](ojson& doc) {
    doc = ojson::array({"/b"});
    return true;
  }));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("index_roots.json.bad-")) {
      ++aside;
      EXPECT_EQ(qv::test::read_file(e.path()), "{\"roots\": [\"/a\", ");
    }
  }
  // The load and the update both met the damaged file, yet just one copy may lie aside.
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(qv::test::read_file(file), R"(["/b"])");
}

TEST(JsonStore, SecondUnparsableFileInOneSecondIsKeptBesideTheFirst) {
  TempDir dir;
  auto file = dir / "tags.json";
  JsonStore store(file, -1);
  // Both rounds normally fall within the same second, so a name built from the time alone would
  // let the second copy replace the first.
  for (const char* bad : {"{broken one", "{broken two"}) {
    qv::test::write_file(file, bad);
    ASSERT_TRUE(store.update([](ojson& doc) {
      doc = ojson::object();
      return true;
    }));
  }
  std::set<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("tags.json.bad-")) kept.insert(qv::test::read_file(e.path()));
  EXPECT_EQ(kept, (std::set<std::string>{"{broken one", "{broken two"}));
}

TEST(JsonStore, ConcurrentUpdatesFromThreadsAndProcessesLoseNoChange) {
  TempDir dir;
  auto file = dir / "counter.json";
  JsonStore store(file, -1);
  ASSERT_TRUE(store.save(ojson{{"n", 0}}));
  auto bump = [&](int times) {
    for (int i = 0; i < times; ++i) {
      (void)store.update([](ojson& doc) {
        // Reading and writing happen inside one update. If two could run at once, both might read
        // 5 and store 6, and one change would be lost.
        doc["n"] = doc["n"].get<int>() + 1;
        return true;
      });
    }
  };
  // Forked before the threads start, so the child cannot inherit a lock held by a thread that does
  // not exist in it.
  pid_t pid = fork();
  if (pid == 0) {
    bump(50);
    _exit(0);
  }
  std::thread t1(bump, 50), t2(bump, 50);
  t1.join();
  t2.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // 50 from the child and 50 from each of the two threads; all three must have ended before this
  // read.
  EXPECT_EQ(store.load()["n"], 150);
}

// A store file that is there but cannot be opened now may hold every entry: a change must be
// refused with the Io error, leaving the file as it was and writing nothing beside it.
TEST(JsonStore, FileThatCannotBeOpenedRefusesChangesAndStaysAsItWas) {
  struct Case {
    const char* what;
    const char* expected_error;
    std::function<void(const std::filesystem::path& file)> prepare;
    // Root may read a file of mode 0, so this case runs the attempt without root's rights.
    bool unprivileged;
  };
  const std::string original = R"({"k":"old"})";
  const Case cases[] = {
      {"unreadable (EACCES)", "IO error: Permission denied (os error 13)",
       [&](const std::filesystem::path& f) {
         qv::test::write_file(f, original);
         ::chmod(f.c_str(), 0);  // read by no one but root
       },
       true},
      {"link loop (ELOOP)", "IO error: Too many levels of symbolic links (os error 40)",
       [](const std::filesystem::path& f) { std::filesystem::create_symlink(f.filename(), f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);  // the folder itself is writable: a rename would succeed
    const auto file = dir / "tags.json";
    c.prepare(file);
    // symlink_status looks at the link itself; following the loop would fail.
    const auto type_before = std::filesystem::symlink_status(file).type();
    auto before = [&] {
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
      return names;
    }();
    // Gives one line for the update and one for the save, so that a single comparison shows both
    // refused with the same error.
    auto attempt = [&] {
      JsonStore store(file, -1);
      std::string out;
      for (auto r : {store.update([](ojson& doc) {
                       doc = ojson{{"k", "new"}};
                       return true;
                     }),
                     store.save(ojson::object())})
        out += (r ? std::string("saved") : app_error_to_string(r.error())) + "\n";
      return out;
    };
    const std::string out = c.unprivileged ? qv::test::as_unprivileged(attempt) : attempt();
    EXPECT_EQ(out, std::string(c.expected_error) + "\n" + c.expected_error + "\n");
    std::set<std::string> after;
    // A lock file may appear beside the store; any other new name would be a leftover of the
    // refused change.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (!e.path().filename().string().ends_with(".lock")) after.insert(e.path().filename());
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type_before);
    if (c.unprivileged) {
      EXPECT_EQ(qv::test::read_file(file), original);
    }
  }
}

// A folder or FIFO under the store's name is no store: it is read as nothing (never waited on)
// and set aside, as it is, before the change is written.
TEST(JsonStore, ItemThatIsNoRegularFileIsSetAside) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& file)> make;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
       std::filesystem::file_type::directory},
      {"FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir / "tags.json";
    c.make(file);
    JsonStore store(file, -1);
    // The FIFO has no writer, so opening it in blocking mode would hang the test here.
    EXPECT_TRUE(store.load().is_null());
    ASSERT_TRUE(store.update([](ojson& doc) {
      doc = ojson{{"k", "new"}};
      return true;
    }));
    EXPECT_EQ(qv::test::read_file(file), R"({"k":"new"})");
    std::vector<std::filesystem::file_type> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("tags.json.bad-")) aside.push_back(e.symlink_status().type());
    EXPECT_EQ(aside, std::vector<std::filesystem::file_type>{c.type});
  }
}

TEST(JsonStore, ReadingStoresNothingWhereNothingIsStored) {
  TempDir dir;
  JsonStore store(dir / ".quorrelin" / "index_roots.json");
  EXPECT_TRUE(store.load().is_null());
  // A load must not create even the parent folder, which an update would need.
  EXPECT_FALSE(std::filesystem::exists(dir / ".quorrelin"));
}

}  // namespace
