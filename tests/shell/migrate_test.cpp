/*
 * Runs the data folder migration against real folders below HOME and looks at what is on disk
 * afterwards. Each test lays out the old folder, the new one, both or neither, calls
 * migrate_legacy_data_dir once and checks which files moved. One test swaps the rename call to
 * imitate a limited file system, another captures stderr to check the report of a failed move.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/rename.hpp"
#include "core/testing.hpp"
#include "shell/migrate.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;

namespace {

fs::path home() { return fs::path(std::getenv("HOME")); }

// A file system without RENAME_NOREPLACE (NFS, many FUSE file systems).
int refuse_noreplace(int fd1, const char* a, int fd2, const char* b, unsigned flags) {
  // Only the no-replace flag is refused, so a second attempt without it reaches the real call and
  // can succeed.
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fd1, a, fd2, b, flags);
}

}  // namespace

TEST(MigrateLegacyDataDir, MovesTheLegacyFolderWhenItIsTheOnlyOne) {
  write_file(home() / ".corvant/tags/tags.json", "{\"a\":1}");
  qv::shell::migrate_legacy_data_dir();
  EXPECT_FALSE(fs::exists(home() / ".corvant"));
  EXPECT_EQ(read_file(home() / ".quorrelin/tags/tags.json"), "{\"a\":1}");
}

TEST(MigrateLegacyDataDir, MovesTheFolderWhereNoReplaceRenamesAreRefused) {
  write_file(home() / ".corvant/tags/tags.json", "{\"a\":1}");
  qv::core::set_rename_call(&refuse_noreplace);
  qv::shell::migrate_legacy_data_dir();
  // Passing null ends the override, which would otherwise stay in place for the tests that follow
  // in this process.
  qv::core::set_rename_call(nullptr);
  EXPECT_FALSE(fs::exists(home() / ".corvant"));
  EXPECT_EQ(read_file(home() / ".quorrelin/tags/tags.json"), "{\"a\":1}");
}

TEST(MigrateLegacyDataDir, LeavesBothFoldersAloneWhenBothExist) {
  write_file(home() / ".corvant/old.json", "old");
  write_file(home() / ".quorrelin/new.json", "new");
  qv::shell::migrate_legacy_data_dir();
  EXPECT_EQ(read_file(home() / ".corvant/old.json"), "old");
  EXPECT_EQ(read_file(home() / ".quorrelin/new.json"), "new");
  // The old folder's files must not be merged into the new one either.
  EXPECT_FALSE(fs::exists(home() / ".quorrelin/old.json"));
}

TEST(MigrateLegacyDataDir, CreatesNothingWhenNeitherExists) {
  qv::shell::migrate_legacy_data_dir();
  EXPECT_FALSE(fs::exists(home() / ".quorrelin"));
  EXPECT_FALSE(fs::exists(home() / ".corvant"));
}

TEST(MigrateLegacyDataDir, AFailedMoveIsReportedAndKeepsTheLegacyFolder) {
  write_file(home() / ".corvant/roots.json", "[]");
  // A dangling link cannot be inspected through, so the move is tried and refused.
  fs::create_symlink(home() / "nowhere", home() / ".quorrelin");
  testing::internal::CaptureStderr();
  qv::shell::migrate_legacy_data_dir();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find((home() / ".corvant").string()), std::string::npos) << err;
  EXPECT_NE(err.find((home() / ".quorrelin").string()), std::string::npos) << err;
  // One newline means the failure is reported on a single line, which names both folders.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(read_file(home() / ".corvant/roots.json"), "[]");
  // The link must survive: a failed move may not clear away what occupies the new name.
  EXPECT_TRUE(fs::is_symlink(home() / ".quorrelin"));
}

// With an empty HOME, a path built from it could come out relative and resolve against the current
// folder. A folder with the old name is planted there to show that it stays put.
TEST(MigrateLegacyDataDir, EmptyHomeNeverMovesARelativeFolder) {
  qv::test::TempDir cwd;
  fs::create_directories(cwd.path() / ".corvant");
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  setenv("HOME", "", 1);
  qv::shell::migrate_legacy_data_dir();
  // The old working folder comes back before the checks, so the process is no longer inside the
  // temporary folder when that goes away.
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(cwd.path() / ".corvant"));
  EXPECT_FALSE(fs::exists(cwd.path() / ".quorrelin"));
}
