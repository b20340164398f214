#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;

std::string home() { return ::getenv("HOME"); }

TEST(Places, HomeDirAndPlatformInfoWithoutUserDirs) {
  qv::test::CommandHarness h;
  EXPECT_EQ(h.ok("home_dir"), home());
  auto raw = h.call("get_platform_info");
  ASSERT_TRUE(raw.ok);
  std::string hm = home();
  EXPECT_EQ(raw.text, R"({"os":"linux","is_mobile":false,"home":")" + hm + R"(","separator":"/","quick_access":[)" +
                          R"({"label":"Desktop","icon_type":"desktop","path":")" + hm + R"(/Desktop"},)" +
                          R"({"label":"Documents","icon_type":"documents","path":")" + hm + R"(/Documents"},)" +
                          R"({"label":"Downloads","icon_type":"downloads","path":")" + hm + R"(/Downloads"},)" +
                          R"({"label":"Pictures","icon_type":"pictures","path":")" + hm + R"(/Pictures"},)" +
                          R"({"label":"Music","icon_type":"music","path":")" + hm + R"(/Music"},)" +
                          R"({"label":"Videos","icon_type":"movies","path":")" + hm + R"(/Videos"}]})");
}

TEST(Places, QuickAccessFollowsUserDirsReadOnEveryCall) {
  qv::test::CommandHarness h;
  fs::path file = fs::path(home()) / ".config" / "user-dirs.dirs";
  qv::test::write_file(file,
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                       "XDG_DOWNLOAD_DIR=\"/data/My \\\"Downloads\\\"/\"\n"
                       "XDG_MUSIC_DIR=\"$HOME\"\n"
                       "XDG_PICTURES_DIR=relative/not-used\n"
                       "XDG_VIDEOS_DIR=\"~/Videos2\"\n");
  auto paths = [&] {
    std::map<std::string, std::string> out;
    json info = h.ok("get_platform_info");
    for (const auto& q : info.at("quick_access"))
      out[q.at("label").get<std::string>()] = q.at("path").get<std::string>();
    return out;
  };
  auto first = paths();
  EXPECT_EQ(first["Desktop"], home() + "/Schreibtisch");
  EXPECT_EQ(first["Downloads"], "/data/My \"Downloads\"");
  EXPECT_EQ(first["Music"], home());
  EXPECT_EQ(first["Pictures"], home() + "/Pictures");
  EXPECT_EQ(first["Videos"], home() + "/Videos");
  EXPECT_EQ(first["Documents"], home() + "/Documents");

  qv::test::write_file(file, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(paths()["Desktop"], home() + "/Bureau");

  qv::test::TempDir config;
  qv::test::write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto from_config = paths();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(from_config["Documents"], home() + "/Dokumente");
  EXPECT_EQ(from_config["Desktop"], home() + "/Desktop");
}

TEST(Places, HomeEndingInASlashGetsNoDoubledSeparator) {
  qv::test::CommandHarness h;
  ::setenv("HOME", "/", 1);
  json info = h.ok("get_platform_info");
  EXPECT_EQ(info.at("home"), "/");
  EXPECT_EQ(info.at("quick_access")[0].at("path"), "/Desktop");
}

TEST(Places, DiskInfo) {
  qv::test::CommandHarness h;
  qv::test::TempDir dir;
  json d = h.ok("disk_info", {{"path", dir.path().string()}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_GT(d.at("total").get<std::uint64_t>(), 0u);
  EXPECT_EQ(d.at("used").get<std::uint64_t>() + d.at("available").get<std::uint64_t>(), d.at("total").get<std::uint64_t>());
  auto raw = h.call("disk_info", {{"path", dir.path().string()}});
  EXPECT_TRUE(raw.text.starts_with(R"({"total":)")) << raw.text;
  EXPECT_NE(raw.text.find(R"(,"used":)"), std::string::npos);
  EXPECT_EQ(h.call("disk_info", {{"path", (dir / "missing").string()}}).text, R"({"total":0,"used":0,"available":0})");
}

TEST(Places, VolumesListRootFirstAndRealFileSystemsOnce) {
  qv::test::CommandHarness h;
  auto raw = h.call("list_volumes");
  ASSERT_TRUE(raw.ok) << raw.text;
  json vols = json::parse(raw.text);
  ASSERT_FALSE(vols.empty());
  EXPECT_TRUE(raw.text.starts_with(R"([{"name":"/","label":)")) << raw.text;
  EXPECT_NE(raw.text.find(R"(,"mount_point":"/","total":)"), std::string::npos) << raw.text;
  std::set<std::string> points;
  std::set<dev_t> devices;
  for (const auto& v : vols) {
    std::string mp = v.at("mount_point");
    EXPECT_TRUE(points.insert(mp).second) << mp;
    for (const char* pseudo : {"/proc", "/sys", "/dev/pts", "/run"}) EXPECT_NE(mp, pseudo);
    struct stat st {};
    ASSERT_EQ(::stat(mp.c_str(), &st), 0) << mp;
    EXPECT_TRUE(devices.insert(st.st_dev).second) << "a tree listed twice: " << mp;
    EXPECT_GE(v.at("total").get<std::uint64_t>(), v.at("used").get<std::uint64_t>());
    EXPECT_EQ(v.at("is_removable"), v.at("volume_type") == "removable");
    EXPECT_FALSE(v.at("label").get<std::string>().empty());
  }
  EXPECT_EQ(vols[0].at("mount_point"), "/");
}

}  // namespace
