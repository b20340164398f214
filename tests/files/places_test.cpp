/*
 * Checks the home, platform, disk and volume commands through a command harness, and the choice of
 * drives through the functions behind them. The Places tests use the real environment and file
 * system, with HOME and the user-dirs file as inputs. The Drives tests turn hand-written mountinfo
 * lines into entries with table(), pass them to drive_mounts or list_volumes, and compare what is
 * left, in order. StuckMount replaces the space query while it lives, so it has to exist before
 * the calls it is meant to affect.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "files/places.hpp"
#include "files/testing.hpp"
#include "platform/mounts.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;

// Reads the variable on each call, so expectations follow the HOME in force at that moment.
std::string home() { return ::getenv("HOME"); }

TEST(Places, HomeDirAndPlatformInfoWithoutUserDirs) {
  qv::test::CommandHarness h;
  EXPECT_EQ(h.ok("home_dir"), home());
  auto raw = h.call("get_platform_info");
  ASSERT_TRUE(raw.ok);
  std::string hm = home();
  // Compared as raw text, which pins key order and spacing as well as values. With no user-dirs
  // file, all six folders fall back to their English names below home.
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
  // One case per line: $HOME is expanded, escaped quotes are unescaped and a trailing slash is
  // dropped, and $HOME alone means home itself. The unquoted relative value and the "~/" value are
  // ignored, so Pictures and Videos keep their defaults, as does Documents, which has no line.
  qv::test::write_file(file,
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                       "XDG_DOWNLOAD_DIR=\"/data/My \\\"Downloads\\\"/\"\n"
                       "XDG_MUSIC_DIR=\"$HOME\"\n"
                       "XDG_PICTURES_DIR=relative/not-used\n"
                       "XDG_VIDEOS_DIR=\"~/Videos2\"\n");
  // Runs the command anew each time, so later calls show whether a changed file is noticed.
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

  // Same harness, new contents: an answer kept from the first call would still say Schreibtisch.
  qv::test::write_file(file, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(paths()["Desktop"], home() + "/Bureau");

  qv::test::TempDir config;
  qv::test::write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // Has to run between setenv and unsetenv, since the command looks at the variable during the
  // call.
  auto from_config = paths();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(from_config["Documents"], home() + "/Dokumente");
  // XDG_CONFIG_HOME replaces ~/.config and is not merged with it: the file there still says
  // Bureau, yet Desktop is back at its default.
  EXPECT_EQ(from_config["Desktop"], home() + "/Desktop");
}

TEST(Places, HomeEndingInASlashGetsNoDoubledSeparator) {
  qv::test::CommandHarness h;
  ::setenv("HOME", "/", 1);
  json info = h.ok("get_platform_info");
  EXPECT_EQ(info.at("home"), "/");
  // Plainly joining "/" + "/" + "Desktop" would give "//Desktop".
  EXPECT_EQ(info.at("quick_access")[0].at("path"), "/Desktop");
}

TEST(Places, DiskInfo) {
  qv::test::CommandHarness h;
  qv::test::TempDir dir;
  json d = h.ok("disk_info", {{"path", dir.path().string()}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_GT(d.at("total").get<std::uint64_t>(), 0u);
  // The sum must be exact, so blocks that are neither free to the user nor filled have to be
  // counted on one side.
  EXPECT_EQ(d.at("used").get<std::uint64_t>() + d.at("available").get<std::uint64_t>(), d.at("total").get<std::uint64_t>());
  // Only the keys are checked in this second reply, as the free space may have changed since the
  // first.
  auto raw = h.call("disk_info", {{"path", dir.path().string()}});
  EXPECT_TRUE(raw.text.starts_with(R"({"total":)")) << raw.text;
  EXPECT_NE(raw.text.find(R"(,"used":)"), std::string::npos);
  // A path that does not exist gives zeros, not an error.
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
    // Two mounts of one file system, such as a bind mount, share st_dev, so the second insert
    // fails. Btrfs subvolumes report device numbers of their own and may both be listed.
    EXPECT_TRUE(devices.insert(st.st_dev).second) << "a tree listed twice: " << mp;
    EXPECT_GE(v.at("total").get<std::uint64_t>(), v.at("used").get<std::uint64_t>());
    EXPECT_EQ(v.at("is_removable"), v.at("volume_type") == "removable");
    EXPECT_FALSE(v.at("label").get<std::string>().empty());
  }
  EXPECT_EQ(vols[0].at("mount_point"), "/");
}

// A line that does not parse is reported and skipped, so the result can be shorter than the input.
// EXPECT is used because ASSERT macros only work in functions returning void.
std::vector<qv::platform::MountEntry> table(std::initializer_list<const char*> lines) {
  std::vector<qv::platform::MountEntry> out;
  for (const char* l : lines) {
    auto e = qv::platform::parse_mountinfo_line(l);
    EXPECT_TRUE(e) << l;
    if (e) out.push_back(*e);
  }
  return out;
}

std::vector<std::string> points(const std::vector<qv::platform::MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.mount_path);
  return out;
}

TEST(Drives, WhatAUserCallsADrive) {
  auto mounts = table({
      "24 22 8:1 / /boot rw,relatime shared:2 - ext4 /dev/sda1 rw",
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro",
      "23 22 8:3 / /home rw,relatime shared:3 - ext4 /dev/sda3 rw",
      "25 24 8:4 / /boot/efi rw,relatime shared:4 - vfat /dev/sda4 rw,fmask=0077",
      "26 22 8:17 / /mnt/data rw,relatime shared:5 - ext4 /dev/sdb1 rw",
      "27 22 8:33 / /media/ann/USB\\040Stick rw,nosuid,nodev shared:6 - vfat /dev/sdc1 rw,uid=1000",
      "28 22 8:3 /ann/shared /srv/shared rw,relatime shared:3 - ext4 /dev/sda3 rw",
      "29 22 0:40 / /tmp rw,nosuid shared:7 - tmpfs tmpfs rw",
      "30 22 0:41 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a",
      "31 22 0:42 / /mnt/nas rw,relatime shared:8 - nfs4 nas:/export rw,vers=4.2",
      "32 22 8:17 / /srv/data2 rw,relatime shared:5 - ext4 /dev/sdb1 rw",
      "33 22 0:5 / /dev rw,nosuid shared:9 - devtmpfs udev rw",
      "34 22 0:21 / /proc rw,nosuid shared:10 - proc proc rw",
      "35 22 0:26 / /run rw,nosuid shared:11 - tmpfs tmpfs rw",
      "36 22 8:5 / /var rw,relatime shared:12 - xfs /dev/sda5 rw",
      "37 22 7:1 / /snap/core/1 ro,nodev shared:13 - squashfs /dev/loop1 ro",
      "38 23 0:60 / /home/ann/Private rw,nosuid shared:14 - fuse.encfs encfs rw,user_id=1000",
      "39 35 8:49 / /run/media/ann/DISK rw,nosuid shared:15 - exfat /dev/sdd1 rw",
      "40 35 0:61 / /run/user/1000/gvfs rw,nosuid shared:16 - fuse.gvfsd-fuse gvfsd-fuse rw",
      "41 22 259:2 / /opt rw,relatime shared:17 - ext4 /dev/nvme0n1p2 rw",
      "42 22 0:43 / /mnt/iso rw - iso9660 /dev/sr0 ro",
  });
  ASSERT_EQ(mounts.size(), 21u);
  // The table writes a space as the octal escape \040, and the parser decodes it.
  EXPECT_EQ(mounts[5].mount_path, "/media/ann/USB Stick");
  EXPECT_EQ(mounts[6].root_path, "/ann/shared");
  EXPECT_EQ(mounts[9].device_path, "nas:/export");
  // Device numbers alone do not decide: nfs4 and encfs have major 0 like tmpfs and proc, yet stay.
  // /srv/shared goes because its root is a subfolder of 8:3, already shown at /home, and
  // /srv/data2 because 8:17 is already at /mnt/data. The boot, snap, gvfs and docker overlay
  // mounts go too.
  EXPECT_EQ(points(qv::files::drive_mounts(mounts)),
            (std::vector<std::string>{"/", "/home", "/mnt/data", "/media/ann/USB Stick", "/mnt/nas", "/var",
                                      "/home/ann/Private", "/run/media/ann/DISK", "/opt", "/mnt/iso"}));

  // btrfs subvolumes are mounted with a root of their own, and are whole trees.
  auto btrfs = table({
      "22 1 0:33 /@ / rw,relatime shared:1 - btrfs /dev/sda2 rw,subvol=/@",
      "23 22 0:33 /@home /home rw,relatime shared:2 - btrfs /dev/sda2 rw,subvol=/@home",
      "24 22 0:33 /@home/ann/x /mnt/x rw,relatime shared:2 - btrfs /dev/sda2 rw,subvol=/@home",
      "25 22 0:33 /@home /srv/home-again rw,relatime shared:2 - btrfs /dev/sda2 rw,subvol=/@home",
  });
  // All four share device 0:33, so device and root together tell trees apart: /@ and /@home both
  // stay. /mnt/x shows a folder inside the /@home subvolume, and /srv/home-again repeats a root
  // already listed.
  EXPECT_EQ(points(qv::files::drive_mounts(btrfs)), (std::vector<std::string>{"/", "/home"}));

  // A container: an overlay root, files bound over single paths.
  auto container = table({
      "500 400 0:50 / / rw,relatime - overlay overlay rw,lowerdir=/l",
      "501 500 0:52 / /proc rw - proc proc rw",
      "502 500 8:2 /var/lib/docker/containers/abc/hosts /etc/hosts rw - ext4 /dev/sda2 rw",
      "503 500 0:53 / /dev/shm rw - tmpfs shm rw",
  });
  // An overlay counts when it is the root, unlike the docker overlay in the first table.
  EXPECT_EQ(points(qv::files::drive_mounts(container)), (std::vector<std::string>{"/"}));

  // The last line has every field but lacks the lone "-" that ends the optional tags.
  for (const char* bad : {"", "garbage", "1 2 8:1 / /x rw shared:1 ext4 /dev/sda1"})
    EXPECT_FALSE(qv::platform::parse_mountinfo_line(bad)) << bad;
}

// A file system that never answers while `hold` is set, and counts the questions.
struct StuckMount {
  std::string path;
  std::promise<void> release;
  // Shared, so that several blocked queries can wait on one promise. It is initialised from
  // release, which must therefore be declared first.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  StuckMount(std::string p) : path(std::move(p)) {
    // Captures copies and not this: a query blocked on another thread may still be running when
    // this object is gone.
    qv::files::set_space_query([stuck = path, released = released, asked = asked](const std::string& p)
                                   -> std::optional<qv::files::DiskInfo> {
      // The added "/" keeps a sibling such as /mnt/deadline from matching.
      if (p == stuck || p.starts_with(stuck + "/")) {
        // Counted before the wait, so a test can read the number while the query is still stuck.
        ++*asked;
        released.wait();
        return std::nullopt;
      }
      return qv::files::DiskInfo{1000, 400, 600};
    });
  }
  ~StuckMount() {
    // Wakes the blocked queries, which then return nullopt.
    release.set_value();
    qv::files::set_space_query(nullptr);
  }
};

TEST(Drives, AMountThatDoesNotAnswerNeverHoldsTheCaller) {
  auto mounts = table({
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw",
      "31 22 0:42 / /mnt/nas rw - nfs4 nas:/export rw",
      "32 22 0:43 / /mnt/dead rw - cifs //srv/share rw",
  });
  StuckMount dead("/mnt/dead");
  // Returns although /mnt/dead never answers; twice, and the second time it is not asked again.
  for (int round = 0; round < 2; ++round) {
    auto vols = qv::files::list_volumes(mounts);
    ASSERT_EQ(vols.size(), 2u);
    EXPECT_EQ(vols[0].mount_point, "/");
    EXPECT_EQ(vols[1].mount_point, "/mnt/nas");
    EXPECT_EQ(vols[1].volume_type, "network");
    EXPECT_EQ(vols[1].used, 400u);
  }
  // Read before the disk_info call below, which may ask again. One question for two rounds means
  // the second did not repeat the pending one.
  EXPECT_EQ(dead.asked->load(), 1);
  qv::test::CommandHarness h;
  // The path lies below the stuck mount, so the fake blocks on it too, and the reply is zeros.
  EXPECT_EQ(h.call("disk_info", {{"path", "/mnt/dead/photos"}}).text, R"({"total":0,"used":0,"available":0})");
  EXPECT_EQ(h.ok("disk_info", {{"path", "/home"}}), json({{"total", 1000}, {"used", 400}, {"available", 600}}));
}

}  // namespace
