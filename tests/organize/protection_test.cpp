/*
 * Pins down which paths are held back from sorting, with the reason given for each, and how other
 * files are grouped by the UTC month of their timestamp. The reason checks pass bare path strings
 * and depend on HOME, which a guard object sets for the length of a test. The classifier takes a
 * list of files, puts protected ones in a list of their own and files the rest under a month or an
 * unknown-date group. The month test therefore writes real files and sets their times by hand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "organize/classify.hpp"
#include "organize/protection.hpp"
#include "support/test_support.hpp"

namespace {

using namespace qv::organize;
namespace fs = std::filesystem;

// Sets HOME for one test and puts the old value back, so nothing later writes under it.
struct HomeAs {
  std::string old;
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer getenv returned.
  explicit HomeAs(const char* home) : old(std::getenv("HOME") ? std::getenv("HOME") : "") { ::setenv("HOME", home, 1); }
  ~HomeAs() { ::setenv("HOME", old.c_str(), 1); }
};

TEST(Protection, FirstMatchingFamilyGivesTheReason) {
  // The capital M differs from the "/Users/me" rows below, so the ".config" row passes only if the
  // home folder is compared without regard to case.
  HomeAs home("/Users/Me");
  // Order matters: "/usr/lib/.git/x" fits both the system and the .git family and must report the
  // system one. System prefixes are not matched by whole component, hence "/systematic". A ".git"
  // at the very end of a path is not enough; something must lie below it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/System/Library/Fonts/a.ttf", "System directory file"},
      {"/systematic/notes.txt", "System directory file"},
      {"/usr/local/share/x.txt", "System directory file"},
      {"/private/tmpfoo/x", "System directory file"},
      {"/usr/lib/.git/x", "System directory file"},
      {"/Users/me/Library/Mobile_Documents/x.pdf", "Application/framework file"},
      {"/Users/me/Tools/My.app/Contents/Info.plist", "Application/framework file"},
      {"/Users/me/.config/app/settings.json", "User config directory"},
      {"/Users/me/Desktop/.DS_Store", "Protected system file (.ds_store)"},
      {"/Users/me/Desktop/Icon\r", "Protected system file (icon\r)"},
      {"/Users/me/x/.VolumeIcon.icns", "Protected system file (.vol)"},
      {"/Users/me/x/NTUSER.DAT.LOG1", "Protected system file (ntuser.dat)"},
      // "\\" is an ordinary name character on this platform, so these are not those names.
      {"C:\\pagefile.sys", std::nullopt},
      {"D:\\me\\NTUSER.DAT", std::nullopt},
      {"/Users/me/proj/.git/config", "Dev environment directory (.git)"},
      {"/Users/me/proj/.node_modules/x.js", "Dev environment directory (.node_modules)"},
      {"/Users/me/proj/node_modules/x.js", std::nullopt},
      {"/Users/me/proj/.git", std::nullopt},
      {"C:\\Users\\me\\proj\\.git\\config", std::nullopt},
      {"/home/me/Documents/report.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_protection_reason(path), want) << path;
}

TEST(Protection, ConfigFolderFollowsTheHomeOfThisCall) {
  HomeAs home("/home/other");
  // The same path was a config file in the test above under another HOME, so a home folder cached
  // between calls would fail here.
  EXPECT_EQ(path_protection_reason("/Users/me/.config/app/settings.json"), std::nullopt);
  EXPECT_EQ(path_protection_reason("/home/other/.config/x"), "User config directory");
}

TEST(Protection, ProtectedItemCarriesOnlyPathNameAndReason) {
  // Comparing whole structs also catches any other field that stops having its default value.
  auto item = protected_item("/a/.DS_Store", ".DS_Store", "r");
  ClassifyItem want;
  want.file_path = "/a/.DS_Store";
  want.file_name = ".DS_Store";
  want.is_protected = true;
  want.protection_reason = "r";
  EXPECT_EQ(item, want);
}

void set_mtime(const fs::path& p, time_t t) {
  // The first entry is the access time and the second the modification time. A failed ASSERT
  // returns from this helper, not from the calling test.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(ByTime, MonthInUtcUnknownDatesAndProtectedFiles) {
  // 22:30 UTC on 31 May is 00:30 on 1 June in this zone, so grouping by local time would give
  // "2024/06" and fail.
  ASSERT_EQ(::setenv("TZ", "Etc/GMT-2", 1), 0);  // two hours ahead of UTC
  ::tzset();
  qv::test::TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  const std::vector<std::pair<std::string, time_t>> files = {
      {"a/late-may.txt", 1717194600},  // 2024-05-31 22:30 UTC, 1 June locally
      {"b/may.txt", 1715000000},       // 2024-05-06
      {"a/epoch.txt", 0},
      {"a/before.txt", -86400},
  };
  std::vector<ListedFile> listed;
  for (const auto& [rel, t] : files) {
    qv::test::write_file(d / rel, "x");
    set_mtime(d / rel, t);
    listed.push_back({(d / rel).string(), fs::path(rel).filename().string(), "text"});
  }
  // Neither of these two files is created. The first has no readable time and joins the zero and
  // negative times under "Unknown date", making three; the second is recognised by its path.
  listed.push_back({(d / "a/gone.txt").string(), "gone.txt", "text"});
  listed.push_back({(d / "a/.git/HEAD").string(), "HEAD", "other"});

  auto plan = classify_by_time(listed);
  EXPECT_EQ(plan.total_files, 6u);
  EXPECT_TRUE(plan.category_ids.empty());
  EXPECT_TRUE(plan.unclassified.empty());
  ASSERT_EQ(plan.protected_items.size(), 1u);
  EXPECT_EQ(plan.protected_items[0].protection_reason, "Dev environment directory (.git)");
  ASSERT_EQ(plan.categories.size(), 2u);
  const auto& may = plan.categories.at("2024/05");
  ASSERT_EQ(may.size(), 2u);
  // Both files share one month key, yet each target lies below the file's own folder.
  EXPECT_EQ(may[0].target_folder, (d / "a").string() + "/2024/05");
  EXPECT_EQ(may[1].target_folder, (d / "b").string() + "/2024/05");
  EXPECT_EQ(may[0].reason, "Date archive");
  EXPECT_EQ(may[0].tag, "2024/05");
  EXPECT_TRUE(may[0].category_id.empty());
  EXPECT_EQ(plan.categories.at("Unknown date").size(), 3u);
  EXPECT_FLOAT_EQ(plan.confidence_avg, 0.95f);
}

// With nothing left to average, the mean must be 0 rather than the result of dividing by zero.
TEST(ByTime, AllProtectedGivesNoCategoriesAndZeroAverage) {
  auto plan = classify_by_time({{"/usr/bin/ls", "ls", "other"}, {"/x/.DS_Store", ".DS_Store", "other"}});
  EXPECT_TRUE(plan.categories.empty());
  EXPECT_EQ(plan.protected_items.size(), 2u);
  EXPECT_EQ(plan.total_files, 2u);
  EXPECT_EQ(plan.confidence_avg, 0.0f);
}

}  // namespace
