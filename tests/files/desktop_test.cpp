// The commands that reach the desktop, with its services replaced: no program is started and
// no drive is touched.
#include <gtest/gtest.h>

#include "files/eject.hpp"
#include "files/testing.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/testing.hpp"
#include "support/test_support.hpp"

namespace {

using qv::core::json;

// The existence check belongs to the read, not only to the write: the steps below remove files
// after they were copied and expect the next read to notice.
TEST(Clipboard, ReadKeepsExistingPathsInOrder) {
  qv::test::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b b").string(), c = (dir / "c").string();
  for (const auto& p : {a, b, c}) qv::test::write_file(p, "x");
  std::filesystem::create_directory(dir / "folder");
  qv::test::CommandHarness h;

  // Nothing copied yet: no file list.
  qv::platform::set_file_clipboard(std::make_shared<qv::platform::InProcessClipboard>());
  EXPECT_EQ(h.ok("clipboard_read_files"), nullptr);

  // The missing path is dropped while the folder counts as existing. The reply keeps the order of
  // the write (c, folder, a), so it is neither sorted nor split into files and folders.
  const std::string folder = (dir / "folder").string(), missing = (dir / "missing").string();
  EXPECT_EQ(h.ok("clipboard_write_files", {{"paths", {c, missing, folder, a}}}), nullptr);
  EXPECT_EQ(h.ok("clipboard_read_files"), json({c, folder, a}));

  EXPECT_EQ(h.ok("clipboard_write_files", {{"paths", {a, b, c}}}), nullptr);
  // The clipboard still holds a, b and c here. Only b is gone from disk, so a and c must come back
  // without a new write.
  std::filesystem::remove(b);
  EXPECT_EQ(h.ok("clipboard_read_files"), json({a, c}));
  std::filesystem::remove(a);
  std::filesystem::remove(c);
  // A list whose paths have all vanished reads as null, not as an empty array. Writing an empty
  // list has the same effect, so a caller sees one form for "no files".
  EXPECT_EQ(h.ok("clipboard_read_files"), nullptr);
  EXPECT_EQ(h.ok("clipboard_write_files", {{"paths", json::array()}}), nullptr);
  EXPECT_EQ(h.ok("clipboard_read_files"), nullptr);
}

TEST(Clipboard, FailuresOfTheFacilityAreTheReply) {
  // Both methods fail with different texts, so a reply shows which of them the command called and
  // that its message arrives without an added prefix.
  struct Broken : qv::platform::FileClipboard {
    qv::core::Result<std::optional<std::vector<std::string>>> read_files() override {
      return std::unexpected(qv::core::AppErrorKind::other("clipboard is busy"));
    }
    qv::core::Result<void> write_files(const std::vector<std::string>&) override {
      return std::unexpected(qv::core::AppErrorKind::other("clipboard is locked"));
    }
  };
  // The clipboard is installed through a free function, not through the harness, so a test of
  // these commands installs the one it needs before calling them.
  qv::platform::set_file_clipboard(std::make_shared<Broken>());
  qv::test::CommandHarness h;
  EXPECT_EQ(h.err("clipboard_read_files"), "clipboard is busy");
  EXPECT_EQ(h.err("clipboard_write_files", {{"paths", {"/x"}}}), "clipboard is locked");
}

TEST(Clipboard, DesktopFormats) {
  // The third path is relative and has no file URI, so it is left out and the round trip gives
  // back two paths. Escaping works on UTF-8 bytes: ß is C3 9F and becomes %C3%9F, # becomes %23
  // and % becomes %25, while the slashes stay.
  const std::vector<std::string> paths = {"/home/u/a b.txt", "/home/u/Straße/#1%", "relative/skipped"};
  EXPECT_EQ(qv::platform::to_uri_list(paths),
            "file:///home/u/a%20b.txt\r\nfile:///home/u/Stra%C3%9Fe/%231%25\r\n");
  EXPECT_EQ(qv::platform::from_uri_list(qv::platform::to_uri_list(paths)),
            (std::vector<std::string>{paths[0], paths[1]}));
  // Lines that start with # are comments in a URI list, and a URI of another scheme has no local
  // path. Both are skipped without failing the rest.
  EXPECT_EQ(qv::platform::from_uri_list("# comment\r\nhttps://example.org/x\r\nfile:///tmp/y\r\n"),
            (std::vector<std::string>{"/tmp/y"}));
  // This format differs from the URI list: an action line comes first, lines end in a bare line
  // feed, and nothing follows the last entry.
  EXPECT_EQ(qv::platform::to_gnome_copied_files({"/a b", "/文件.txt"}), "copy\nfile:///a%20b\nfile:///%E6%96%87%E4%BB%B6.txt");
}

TEST(Clipboard, ReadingKeepsOnlyLocalAbsolutePaths) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    V uri_list, gnome;
  };
  // Bad entries are dropped one by one and the good ones around them survive. An empty host or
  // localhost is local, otherhost is not. An entry with %00 or %2F is dropped whole: decoding
  // would give a path cut at /k, or turn one name into the two components m and n. The last line
  // needs no line end, as /j shows.
  const Case cases[] = {
      {"plain", "file:///a/b%20c\r\nfile://localhost/d\r\n", {"/a/b c", "/d"}, {}},
      {"other schemes and hosts", "http://x/y\nsmb://srv/share\nfile://otherhost/e\nfile:///f\n", {"/f"}, {}},
      {"relative and bare", "relative/g\nfile:h\n/i\nfile:///j", {"/j"}, {}},
      {"escaped NUL never truncates a path", "file:///k%00/etc/passwd\nfile:///l", {"/l"}, {}},
      {"escaped slash", "file:///m%2Fn\nfile:///o", {"/o"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::platform::from_uri_list(c.text), c.uri_list) << c.what;
    // The same entries after the action line of a copied-files list.
    EXPECT_EQ(qv::platform::from_gnome_copied_files("copy\n" + c.text), c.uri_list) << c.what;
    // Either action word is accepted, and its line may end in CRLF even where the entries use a
    // bare line feed.
    EXPECT_EQ(qv::platform::from_gnome_copied_files("cut\r\n" + c.text), c.uri_list) << c.what;
  }
  EXPECT_EQ(qv::platform::from_gnome_copied_files("file:///a\nfile:///b"), V{}) << "no action line";
  // The explicit length of 16 keeps the final NUL in the string: 5 bytes for the action line, 9
  // for the URI, 1 line feed and 1 NUL. That NUL must not produce a second path.
  EXPECT_EQ(qv::platform::from_gnome_copied_files(std::string("copy\nfile:///a\n\0", 16)), V{"/a"});
}

TEST(OpenInSystem, HandsAFileUriToTheLauncher) {
  qv::test::TempDir dir;
  std::filesystem::create_directory(dir / "my folder");
  qv::test::write_file(dir / "-rf #1.txt", "x");
  // The launcher below records each URI before it decides, so a refused launch is recorded too.
  // While refusal is empty it reports success.
  std::vector<std::string> launched;
  std::string refusal;
  qv::platform::set_uri_launcher([&](const std::string& uri) -> qv::core::Result<void> {
    launched.push_back(uri);
    if (!refusal.empty()) return std::unexpected(qv::core::AppErrorKind::other(refusal));
    return {};
  });
  qv::test::CommandHarness h;
  const std::string base = "file://" + dir.path().string();

  EXPECT_EQ(h.ok("open_in_system", {{"path", (dir / "my folder").string()}}), nullptr);
  EXPECT_EQ(h.ok("open_in_system", {{"path", (dir / "-rf #1.txt").string()}}), nullptr);
  EXPECT_EQ(launched, (std::vector<std::string>{base + "/my%20folder", base + "/-rf%20%231.txt"}));

  launched.clear();
  EXPECT_TRUE(h.err("open_in_system", {{"path", (dir / "missing").string()}})
                  .starts_with("Failed to open in system: No such file or directory"));
  // The length of 7 carries the NUL and the "/x" after it into the argument; a plain literal would
  // end at /tmp, which exists. Only the prefix of the message is fixed here.
  EXPECT_TRUE(h.err("open_in_system", {{"path", std::string("/tmp\0/x", 7)}}).starts_with("Failed to open in system: "));
  EXPECT_TRUE(launched.empty());

  // This folder exists, so the call gets as far as the launcher, and the launcher's own text
  // follows the same prefix as the errors found earlier.
  refusal = "No application is registered as handling this file";
  EXPECT_EQ(h.err("open_in_system", {{"path", (dir / "my folder").string()}}),
            "Failed to open in system: No application is registered as handling this file");
}

TEST(RunProcess, ArgumentsExitCodeErrorOutputAndTimeLimit) {
  using namespace std::chrono_literals;
  // Arguments reach the program as they are: no shell reads them.
  auto r = qv::platform::run_process({"sh", "-c", "printf '%s' \"$1\" >&2; exit 3", "sh", "a b'; echo $HOME"}, 10s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  // The second "sh" in the argument list becomes $0, so the odd text is $1 and is printed to
  // standard error. It returns with its quote, semicolon and $HOME unchanged, as one argument.
  EXPECT_EQ(r.error_output, "a b'; echo $HOME");

  // A program stopped by the limit still counts as started, so callers must test timed_out
  // separately.
  auto slow = qv::platform::run_process({"sleep", "30"}, 200ms);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);

  // Closing standard error early does not escape the limit.
  auto quiet = qv::platform::run_process({"sh", "-c", "exec 2>&-; sleep 30"}, 200ms);
  // With 2>&- the reader sees the end of error output at once while the shell still sleeps. The
  // limit therefore has to cover the wait for the exit as well as the reading.
  EXPECT_TRUE(quiet.timed_out);

  auto none = qv::platform::run_process({"no-such-program-qv"}, 1s);
  EXPECT_FALSE(none.started);
  EXPECT_TRUE(none.error.starts_with("No such file or directory")) << none.error;
}

// A fake machine with one removable stick mounted at /media/u/STICK.
struct FakeMachine {
  // Shared by the closures of system(): a successful unmount clears it, and device_of then stops
  // finding the stick.
  bool mounted = true;
  std::vector<std::vector<std::string>> runs;
  // In order: started, timed out, exit code, the error of a failed start, and the program's error
  // output. The defaults describe a plain success.
  qv::platform::ProcessResult unmount_result{true, false, 0, "", ""};
  qv::platform::ProcessResult power_off_result{true, false, 0, "", ""};
  // Set to false to imitate a tool that exits with 0 and leaves the volume mounted.
  bool unmount_unmounts = true;

  // The closures for device_of and run hold a pointer to this object, so it must outlive every
  // EjectSystem made from it and must not be moved meanwhile.
  qv::files::EjectSystem system() {
    qv::files::EjectSystem s;
    // The stick stays in this list even after the unmount, so only device_of can show that the
    // mount is gone.
    s.volumes = [] {
      std::vector<qv::files::VolumeInfo> v(2);
      v[0] = {"/", "/", "/", 100, 50, 50, false, "fixed"};
      v[1] = {"STICK", "STICK", "/media/u/STICK", 10, 5, 5, true, "removable"};
      return v;
    };
    s.device_of = [this](const std::string& mp) -> std::optional<std::string> {
      if (mp == "/") return "/dev/sda1";
      if (mp == "/media/u/STICK" && mounted) return "/dev/sdb1";
      return std::nullopt;
    };
    s.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      EXPECT_GT(limit.count(), 0);
      runs.push_back(argv);
      if (argv.at(1) == "unmount") {
        // An unmount that fails or times out leaves the stick mounted, whatever unmount_unmounts
        // says.
        if (unmount_unmounts && unmount_result.exit_code == 0 && !unmount_result.timed_out) mounted = false;
        return unmount_result;
      }
      return power_off_result;
    };
    return s;
  }
};

// Both commands name the device, not the mount point. After the unmount device_of no longer knows
// the stick, so the device has to be looked up beforehand and kept for the power-off.
const std::vector<std::string> kUnmount = {"udisksctl", "unmount", "--block-device", "/dev/sdb1",
                                           "--no-user-interaction"};
const std::vector<std::string> kPowerOff = {"udisksctl", "power-off", "--block-device", "/dev/sdb1",
                                            "--no-user-interaction"};

TEST(EjectVolume, OnlyListedRemovableVolumesReachUdisks) {
  FakeMachine m;
  // The mount point must equal that of a listed removable volume. "/" is listed but fixed; the
  // others are a parent, a child, an option, shell text and an empty string, none of which is
  // listed.
  for (const std::string mp : {"/", "/media/u", "/media/u/STICK/sub", "--help", "/media/u/STICK' ; reboot '", ""}) {
    auto r = qv::files::eject_volume(mp, m.system());
    ASSERT_FALSE(r) << mp;
    EXPECT_EQ(qv::core::app_error_to_string(r.error()), "Not a removable volume: " + mp);
  }
  EXPECT_TRUE(m.runs.empty());

  // The real system through the command: the root file system is never ejected.
  qv::test::CommandHarness h;
  EXPECT_EQ(h.err("eject_volume", {{"mountPoint", "/"}}), "Not a removable volume: /");
}

TEST(EjectVolume, SucceedsOnlyWhenTheMountIsGone) {
  using qv::platform::ProcessResult;
  struct Case {
    const char* name;
    ProcessResult unmount;
    bool unmount_unmounts;
    ProcessResult power_off;
    std::string error;  // empty: success
    std::size_t runs;
  };
  // The error text is chosen in steps. Error output is trimmed and used if anything remains, so "
  // \n" falls back to the exit code 2. A failed start gives its own error. A refused power-off is
  // still a success, because the volume is already unmounted by then.
  const Case cases[] = {
      {"ok", {true, false, 0, "", ""}, true, {true, false, 0, "", ""}, "", 2},
      {"power-off refused", {true, false, 0, "", ""}, true, {true, false, 1, "", "not supported"}, "", 2},
      {"busy", {true, false, 1, "", "\n  Error unmounting /dev/sdb1: target is busy \n"}, true, {}, "Error unmounting /dev/sdb1: target is busy", 1},
      {"silent failure", {true, false, 2, "", " \n"}, true, {}, "udisksctl unmount failed with exit code 2", 1},
      {"not started", {false, false, -1, "No such file or directory", ""}, true, {}, "No such file or directory", 1},
      {"timed out", {true, true, -1, "", ""}, true, {}, "Eject timed out after 30 s: /media/u/STICK", 1},
      {"exit 0, still mounted", {true, false, 0, "", ""}, false, {}, "Volume is still mounted: /media/u/STICK", 1},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.unmount_result = c.unmount;
    m.unmount_unmounts = c.unmount_unmounts;
    m.power_off_result = c.power_off;
    // The trailing slash is deliberate: the volume is listed without it and must still match.
    auto r = qv::files::eject_volume("/media/u/STICK/", m.system());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(qv::core::app_error_to_string(r.error()), c.error) << c.name;
    }
    // The count is asserted first because the next lines index into the recorded runs.
    ASSERT_EQ(m.runs.size(), c.runs) << c.name;
    EXPECT_EQ(m.runs[0], kUnmount) << c.name;
    if (c.runs > 1) {
      EXPECT_EQ(m.runs[1], kPowerOff) << c.name;
    }
  }
}

TEST(EjectVolume, CommandUsesTheInstalledSystem) {
  FakeMachine m;
  qv::files::set_eject_system(m.system());
  qv::test::CommandHarness h;
  EXPECT_EQ(h.ok("eject_volume", {{"mountPoint", "/media/u/STICK"}}), nullptr);
  EXPECT_EQ(m.runs.size(), 2u);
  EXPECT_FALSE(m.mounted);
  // The installed system points into m, so it is taken out before m goes out of scope.
  qv::files::set_eject_system(std::nullopt);
}

}  // namespace
