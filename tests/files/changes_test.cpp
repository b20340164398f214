/*
 * Runs the commands that change files (rename, copy, move, delete, create folder, trash, compress)
 * by name with JSON arguments, then checks both the reply or the exact error text and what is left
 * on disk. FileChanges tests work in one temporary folder; CrossDevice adds a second file system,
 * where a plain rename cannot work and a move has to copy and then delete. make_tree builds the
 * awkward source and expect_tree_copy checks what arrived, so the two must be changed together.
 * Some tests swap the rename call for one that fails on purpose and have to reset it before they
 * end. Others need rights to mount, change owners or set file flags, and those that cannot mount
 * or set the flag skip themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>

#include "core/path_ops.hpp"
#include "core/testing.hpp"
#include "files/changes.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

// Errors are compared as whole strings, so both the wording and the number are part of what
// callers see: 17 is EEXIST and 2 is ENOENT.
const std::string kExists = "IO error: File exists (os error 17)";
const std::string kMissing = "IO error: No such file or directory (os error 2)";

class FileChanges : public qv::test::CommandTest {};

// A small tree with what a naive copy or removal gets wrong: a link to a folder outside the
// tree, a relative file link, a dangling link and a FIFO.
void make_tree(const fs::path& root, const fs::path& outside) {
  write_file(root / "a.txt", "alpha");
  // 3 << 20 is 3,145,728 bytes; expect_tree_copy compares this size, so a copy cut short shows up.
  write_file(root / "sub" / "b.bin", std::string(3 << 20, 'b'));
  fs::create_symlink(outside, root / "sub" / "outside-link");
  // Resolved from sub, so it leads to the a.txt of whichever tree holds the link. In a copy it
  // must reach the copied a.txt, not the source.
  fs::create_symlink("../a.txt", root / "sub" / "rel-link");
  fs::create_symlink("nowhere", root / "dangling");
  // An ASSERT in a helper only leaves the helper; the calling test goes on after the failure is
  // recorded.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0640), 0);
  // Done after the content is written, because the file is read-only for its owner from here on.
  // The unusual mode 0440 lets the copy check tell a kept mode from a default one.
  fs::permissions(root / "a.txt", fs::perms::owner_read | fs::perms::group_read);
}

void expect_tree_copy(const fs::path& copy, const fs::path& outside) {
  EXPECT_EQ(read_file(copy / "a.txt"), "alpha");
  // perms::all masks the value down to the nine read, write and execute bits, so only those are
  // compared.
  EXPECT_EQ(fs::status(copy / "a.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(fs::file_size(copy / "sub" / "b.bin"), std::uintmax_t{3 << 20});
  // Fatal, unlike the other checks, because read_symlink throws on something that is not a link
  // and would hide the real failure.
  ASSERT_TRUE(fs::is_symlink(copy / "sub" / "outside-link"));
  EXPECT_EQ(fs::read_symlink(copy / "sub" / "outside-link"), outside);
  EXPECT_EQ(fs::read_symlink(copy / "sub" / "rel-link"), "../a.txt");
  EXPECT_EQ(read_file(copy / "sub" / "rel-link"), "alpha");
  EXPECT_EQ(fs::read_symlink(copy / "dangling"), "nowhere");
  // Uses symlink_status and never opens the pipe: opening a FIFO for reading blocks until a writer
  // turns up.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(copy / "pipe")));
}

TEST_F(FileChanges, RenameNeverReplacesAndRefusesPathLikeNames) {
  write_file(p("a.txt"), "A");
  write_file(p("b.txt"), "B");
  fs::create_directories(p("empty"));
  // The reply is the full new path, built from the old parent folder and the new name.
  EXPECT_EQ(h.ok("rename_item", {{"oldPath", p("a.txt")}, {"newName", "c.txt"}}), p("c.txt"));
  EXPECT_EQ(read_file(p("c.txt")), "A");
  EXPECT_EQ(h.err("rename_item", {{"oldPath", p("c.txt")}, {"newName", "b.txt"}}), kExists);
  EXPECT_EQ(read_file(p("b.txt")), "B");
  EXPECT_EQ(read_file(p("c.txt")), "A");
  // rename(2) would put a folder over an empty folder.
  fs::create_directories(p("full/x"));
  // The source is a folder with content and the target an empty folder, the one folder case in
  // which a plain rename succeeds and silently swallows the target.
  EXPECT_EQ(h.err("rename_item", {{"oldPath", p("full")}, {"newName", "empty"}}), kExists);
  EXPECT_TRUE(fs::exists(p("full/x")));
  // The last name is given its length of 3, since a plain literal would end at the NUL and arrive
  // as the valid name "x".
  for (std::string bad : std::vector<std::string>{"", ".", "..", "x/y", std::string("x\0y", 3)})
    EXPECT_EQ(h.err("rename_item", {{"oldPath", p("c.txt")}, {"newName", bad}}), "invalid name") << bad;
  // The trailing slash must not count as an empty last component: "full/" still has the name
  // "full", and the new name goes beside it, not inside it.
  EXPECT_EQ(h.ok("rename_item", {{"oldPath", p("full") + "/"}, {"newName", "Full"}}), p("Full"));
  EXPECT_EQ(h.err("rename_item", {{"oldPath", p("gone")}, {"newName", "x"}}), kMissing);
}

TEST_F(FileChanges, CopyTakesTheCounterAndNeverTruncatesTheSource) {
  write_file(p("notes.txt"), "keep me");
  fs::create_directories(p("dest"));
  write_file(p("dest/notes.txt"), "other");
  // The destination is the source's own folder, so the source itself occupies the name. Opening
  // that name for writing would empty the file before it was read; the counter avoids this. It
  // goes after the whole name, extension included: "notes.txt (1)".
  EXPECT_EQ(h.ok("copy_item", {{"src", p("notes.txt")}, {"destDir", dir.path().string()}}), p("notes.txt (1)"));
  EXPECT_EQ(read_file(p("notes.txt")), "keep me");
  EXPECT_EQ(read_file(p("notes.txt (1)")), "keep me");
  // The first free number is taken: notes.txt exists, so the first copy gets (1) and the second,
  // finding (1) taken as well, gets (2).
  EXPECT_EQ(h.ok("copy_item", {{"src", p("notes.txt")}, {"destDir", p("dest")}}), p("dest/notes.txt (1)"));
  EXPECT_EQ(h.ok("copy_item", {{"src", p("notes.txt")}, {"destDir", p("dest")}}), p("dest/notes.txt (2)"));
  EXPECT_EQ(read_file(p("dest/notes.txt")), "other");
  // The root has no last component, so there is no name to give the copy.
  EXPECT_EQ(h.err("copy_item", {{"src", "/"}, {"destDir", p("dest")}}), "invalid path");
  EXPECT_EQ(h.err("copy_item", {{"src", p("gone")}, {"destDir", p("dest")}}), kMissing);
}

TEST_F(FileChanges, CopyOfAFolderKeepsLinksAsLinksAndRefusesItsOwnSubtree) {
  write_file(p("outside/precious.txt"), "precious");
  make_tree(p("tree"), p("outside"));
  // An existing folder of the same name makes the copy take the counter, as a file would.
  fs::create_directories(p("dest/tree"));
  EXPECT_EQ(h.ok("copy_item", {{"src", p("tree")}, {"destDir", p("dest")}}), p("dest/tree (1)"));
  expect_tree_copy(p("dest/tree (1)"), p("outside"));
  EXPECT_TRUE(fs::is_empty(p("dest/tree")));  // never merged into

  // Three spellings of a place in the source: the folder itself, a folder below it, and a path
  // that goes down and comes back up to it. Copying there would make the walk meet its own output.
  // The error names the source, not the destination.
  for (std::string into : {p("tree"), p("tree/sub"), p("tree/sub/..")}) {
    EXPECT_EQ(h.err("copy_item", {{"src", p("tree")}, {"destDir", into}}), "Cannot copy a folder into itself: " + p("tree"))
        << into;
  }
  // The refusal must come before anything is created, so not even an empty tree/tree may be left.
  EXPECT_FALSE(fs::exists(p("tree/tree")));
  EXPECT_EQ(read_file(p("outside/precious.txt")), "precious");
}

TEST_F(FileChanges, MoveItemTakesTheCounter) {
  write_file(p("a.txt"), "new");
  fs::create_directories(p("dest"));
  write_file(p("dest/a.txt"), "old");
  EXPECT_EQ(h.ok("move_item", {{"src", p("a.txt")}, {"destDir", p("dest")}}), p("dest/a.txt (1)"));
  EXPECT_EQ(read_file(p("dest/a.txt")), "old");
  EXPECT_EQ(read_file(p("dest/a.txt (1)")), "new");
  EXPECT_FALSE(fs::exists(p("a.txt")));
  EXPECT_EQ(h.err("move_item", {{"src", p("dest")}, {"destDir", p("dest")}}), "Cannot move a folder into itself: " + p("dest"));
  // A path ending in ".." has no last component, so it is refused for lacking a name although the
  // folder it leads to exists.
  EXPECT_EQ(h.err("move_item", {{"src", p("dest/..")}, {"destDir", p("dest")}}), "invalid path");
}

TEST_F(FileChanges, MoveEntriesArgumentChecksCounterAndSelfMoves) {
  // The destination does not exist either, so this also pins the order of the checks: the empty
  // list is reported first.
  EXPECT_EQ(h.err("move_entries", {{"paths", json::array()}, {"destDir", p("nowhere")}}), "No files selected");
  write_file(p("a.txt"), "A");
  // The message repeats the destination as the caller wrote it, trailing slash included.
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("a.txt")}}, {"destDir", p("nowhere/")}}),
            "Destination is not a directory: " + p("nowhere/"));
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("a.txt")}}, {"destDir", p("a.txt")}}),
            "Destination is not a directory: " + p("a.txt"));

  fs::create_directories(p("dest/Photos"));
  write_file(p("dest/a.txt"), "1");
  write_file(p("dest/a.txt (1)"), "2");
  fs::create_directories(p("Photos/2020"));
  // Each item gets its own counter. a.txt and a.txt (1) are taken, so the file becomes (2); only
  // Photos is taken, so the folder becomes (1) and is not merged. The slash at the end of the
  // destination must not show up doubled in the replies.
  json moved = h.ok("move_entries", {{"paths", {p("a.txt"), p("Photos")}}, {"destDir", p("dest") + "/"}});
  EXPECT_EQ(moved, json({p("dest/a.txt (2)"), p("dest/Photos (1)")}));
  EXPECT_EQ(read_file(p("dest/a.txt (2)")), "A");
  EXPECT_TRUE(fs::is_directory(p("dest/Photos (1)/2020")));

  // Into the folder that already holds it: renamed in place with the counter.
  EXPECT_EQ(h.ok("move_entries", {{"paths", {p("dest/a.txt")}}, {"destDir", p("dest")}}), json({p("dest/a.txt (3)")}));

  // The second of three is the destination's own ancestor: the first stays moved, the third untouched.
  write_file(p("one.txt"), "1");
  write_file(p("three.txt"), "3");
  fs::create_directories(p("outer/inner"));
  // Items are handled in order and the first error ends the run without undoing earlier moves, so
  // a caller that gets an error cannot assume nothing changed.
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("one.txt"), p("outer"), p("three.txt")}}, {"destDir", p("outer/inner")}}),
            "Cannot move a folder into itself: " + p("outer"));
  EXPECT_TRUE(fs::exists(p("outer/inner/one.txt")));
  EXPECT_TRUE(fs::exists(p("three.txt")));

  EXPECT_EQ(h.err("move_entries", {{"paths", {p("gone.txt")}}, {"destDir", p("dest")}}), kMissing);
  // The root contains every destination, so the self-move check answers here, where copy_item
  // reports "invalid path" for the same source.
  EXPECT_EQ(h.err("move_entries", {{"paths", {"/"}}, {"destDir", p("dest")}}), "Cannot move a folder into itself: /");
}

TEST_F(FileChanges, DeleteRemovesLinksAsLinks) {
  write_file(p("outside/precious.txt"), "precious");
  make_tree(p("tree"), p("outside"));
  fs::create_symlink(p("outside"), p("tree-link"));
  EXPECT_EQ(h.ok("delete_item", {{"path", p("tree-link")}}), nullptr);
  // exists on a plain path follows links, so a link left dangling would look deleted. Asking
  // symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree-link"))));
  EXPECT_EQ(h.ok("delete_item", {{"path", p("tree")}}), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree"))));
  EXPECT_EQ(read_file(p("outside/precious.txt")), "precious");
  // Deleting something already gone is an error, not a quiet success.
  EXPECT_EQ(h.err("delete_item", {{"path", p("tree")}}), kMissing);
}

TEST_F(FileChanges, CreateDir) {
  fs::create_directories(p("a"));
  // An existing folder counts as success, and the next call creates the parents it needs, so
  // callers need not check first.
  EXPECT_EQ(h.ok("create_dir", {{"path", p("a")}}), nullptr);
  EXPECT_EQ(h.ok("create_dir", {{"path", p("a/b/c")}}), nullptr);
  EXPECT_TRUE(fs::is_directory(p("a/b/c")));
  write_file(p("file"), "x");
  // A file in the way gives two different errors: as a parent it is "Not a directory", as the
  // final name it is "File exists".
  EXPECT_EQ(h.err("create_dir", {{"path", p("file/sub")}}), "IO error: Not a directory (os error 20)");
  EXPECT_EQ(h.err("create_dir", {{"path", p("file")}}), kExists);
}

// Two folders on different file systems: /tmp and /dev/shm, or a tmpfs of the test's own.
class CrossDevice : public FileChanges {
 protected:
  // Stays empty until SetUp has chosen a place, which TearDown takes as nothing to clean up. When
  // mounted is true, it is a mount point inside the temporary folder.
  fs::path other;
  bool mounted = false;

  void SetUp() override {
    struct stat a {}, b {};
    char tmpl[] = "/dev/shm/qvx-XXXXXX";
    // Different st_dev values mean a rename between the two fails with EXDEV, which these tests
    // rely on. mkdtemp comes last so that no folder is made unless it will be used, and it writes
    // the final name into tmpl, which is why that is an array.
    if (::stat("/dev/shm", &b) == 0 && ::stat(dir.path().c_str(), &a) == 0 && a.st_dev != b.st_dev &&
        ::mkdtemp(tmpl) != nullptr) {
      other = tmpl;
      return;
    }
    other = dir.path() / "other-fs";
    fs::create_directories(other);
    // Mounting needs privileges. A skip in SetUp keeps the test body from running, but TearDown
    // still runs, so mounted must still be false at this point.
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=64m") != 0)
      GTEST_SKIP() << "/tmp and /dev/shm share a file system and mounting a tmpfs is not permitted here";
    mounted = true;
  }
  void TearDown() override {
    if (other.empty()) return;
    // Unmounting a tmpfs discards its content, so only the /dev/shm folder has to be emptied by
    // hand. The error_code form keeps a failed cleanup from throwing out of TearDown.
    if (mounted) {
      ::umount2(other.c_str(), MNT_DETACH);
    } else {
      std::error_code ec;
      fs::remove_all(other, ec);
    }
  }
};

TEST_F(CrossDevice, MoveEntriesCopiesThenDeletesKeepingLinksAndTheirTargets) {
  write_file(p("outside/precious.txt"), "precious");
  make_tree(p("tree"), p("outside"));
  write_file(p("single.txt"), "one");
  // Takes the name on the far side, so the counter has to work for copied items as it does for
  // renamed ones: tree arrives as "tree (1)" while single.txt keeps its name.
  fs::create_directories(other / "tree");
  json moved = h.ok("move_entries", {{"paths", {p("tree"), p("single.txt")}}, {"destDir", other.string()}});
  EXPECT_EQ(moved, json({(other / "tree (1)").string(), (other / "single.txt").string()}));
  expect_tree_copy(other / "tree (1)", p("outside"));
  EXPECT_EQ(read_file(other / "single.txt"), "one");
  // Deleting the source must remove outside-link without going through it; the precious.txt check
  // below would catch a removal that did.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree"))));
  EXPECT_FALSE(fs::exists(p("single.txt")));
  EXPECT_EQ(read_file(p("outside/precious.txt")), "precious");
  EXPECT_TRUE(fs::is_empty(other / "tree"));
}

TEST_F(CrossDevice, MoveEntriesMovesALinkToAFolderAsALink) {
  write_file(p("outside/precious.txt"), "precious");
  fs::create_symlink(p("outside"), p("link"));
  // The link cannot be renamed across file systems, so it has to be made anew with the same
  // target. Following it would copy the folder and then delete what was in it.
  EXPECT_EQ(h.ok("move_entries", {{"paths", {p("link")}}, {"destDir", other.string()}}), json({(other / "link").string()}));
  EXPECT_EQ(fs::read_symlink(other / "link"), p("outside"));
  EXPECT_EQ(read_file(p("outside/precious.txt")), "precious");
}

TEST_F(CrossDevice, MoveEntriesKeepsTheSourceWhenTheCopyFails) {
  write_file(p("tree/a.txt"), "a");
  // A socket cannot be copied, so the copy fails part-way.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = p("tree/s.sock");
  // The strict comparison leaves room for the terminating NUL, which the copy below includes by
  // taking size() + 1 bytes.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // bind creates the socket file in the tree, and the file stays there after the descriptor is
  // closed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("tree")}}, {"destDir", other.string()}}),
            "IO error: Operation not supported (os error 95)");
  EXPECT_EQ(read_file(p("tree/a.txt")), "a");
  EXPECT_TRUE(fs::is_socket(p("tree/s.sock")));
  // What the failed copy had made is gone again, on the other file system and on this one.
  EXPECT_TRUE(fs::is_empty(other));
  // The same failing tree within one file system, to show that copy_item also cleans up after
  // itself when no move is involved.
  fs::create_directories(p("dest"));
  EXPECT_EQ(h.err("copy_item", {{"src", p("tree")}, {"destDir", p("dest")}}),
            "IO error: Operation not supported (os error 95)");
  EXPECT_TRUE(fs::is_empty(p("dest")));
}

TEST_F(CrossDevice, MoveItemRefusesAndKeepsTheSource) {
  write_file(p("a.txt"), "A");
  // Unlike move_entries, move_item does not fall back to copying: the EXDEV from the rename is
  // passed on and nothing changes on either side.
  EXPECT_EQ(h.err("move_item", {{"src", p("a.txt")}, {"destDir", other.string()}}),
            "IO error: Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(p("a.txt")), "A");
  EXPECT_FALSE(fs::exists(other / "a.txt"));
}

// A mount the test makes and always takes down again.
struct ScopedMount {
  std::string at;
  // True only while the mount stands as asked for. Tests read it to decide whether to skip, and
  // the destructor to decide whether there is something to unmount.
  bool ok = false;
  // A read-only bind mount takes two calls, because the kernel ignores MS_RDONLY on the call that
  // creates the bind; only the remount applies it. If the remount fails, the writable mount is
  // taken down at once, so a test never runs against it by mistake.
  ScopedMount(const std::string& from, const std::string& to, bool read_only) : at(to) {
    ok = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (ok && read_only && ::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(to.c_str(), MNT_DETACH);
      ok = false;
    }
  }
  ~ScopedMount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Sets or clears the immutable flag, which keeps a file from being removed whatever the
// permissions of its folder say; false where the file system has no such flag.
bool set_immutable(const fs::path& file, bool on) {
  // Read-only is enough, as the flag calls work on any open descriptor, and a file that is already
  // immutable could not be opened for writing when the flag is to be cleared.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The current flags are read and only one bit changed, so the others survive. If reading failed,
  // ok is false and the short circuit below keeps the meaningless value from being written.
  // Lacking the privilege to set the flag also gives false.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(CrossDevice, MoveOutOfAReadOnlyPlaceCopiesNothing) {
  write_file(p("src/a.txt"), "A");
  write_file(p("src/tree/sub/b.txt"), "B");
  fs::create_directories(p("ro"));
  // Shows src a second time under a path that cannot be written. As a local object it is unmounted
  // when the test body ends, before the fixture cleans up.
  ScopedMount ro(p("src"), p("ro"), true);
  if (!ro.ok) GTEST_SKIP() << "a read-only bind mount is not permitted here";
  // Each try fails the same way: no copy is made, so a retry adds none either.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Once as a file and once as a folder. The error must name the source, since that is the side
    // that cannot be changed.
    for (const std::string item : {"ro/a.txt", "ro/tree"})
      EXPECT_EQ(h.err("move_entries", {{"paths", {p(item)}}, {"destDir", other.string()}}),
                "IO error: " + p(item) + ": Read-only file system (os error 30)");
  }
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(read_file(p("ro/tree/sub/b.txt")), "B");
}

TEST_F(CrossDevice, MoveThatMayNotRemoveItsSourceCopiesNothing) {
  // Folders an ordinary user may enter: theirs to write, and a sticky one of root's.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(p("shared"));
  // In a sticky folder anyone may add entries, but a user who owns neither the entry nor the
  // folder may not remove one. roots.txt can therefore be read and copied but not deleted, which
  // gives EPERM (1).
  ASSERT_EQ(::chmod(p("shared").c_str(), 01777), 0);
  write_file(p("shared/roots.txt"), "root's");
  fs::create_directories(p("mine/locked"));
  write_file(p("mine/a.txt"), "a");
  write_file(p("mine/locked/b.txt"), "b");
  // Only mine and a.txt change owner; locked and the folder above mine do not, so the user can
  // read the whole tree but not remove it, which gives EACCES (13).
  ASSERT_EQ(::chown(p("mine").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(p("mine/a.txt").c_str(), 65534, 65534), 0);
  fs::create_directories(other / "drop");
  // mkdtemp makes its folder with mode 0700, so without this the user could not reach drop and the
  // move would fail for the wrong reason.
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((other / "drop").c_str(), 0777), 0);
  // Calls the job directly instead of going through the command, and returns the results as text,
  // one line per item, which is compared as a whole outside.
  std::string out = qv::test::as_unprivileged([&] {
    std::string r;
    for (const std::string item : {"shared/roots.txt", "mine"}) {
      auto moved = qv::files::move_entries_job({p(item)}, (other / "drop").string());
      r += (moved ? std::string("moved") : qv::core::display_app_error(moved.error())) + "\n";
    }
    return r;
  });
  EXPECT_EQ(out, "IO error: " + p("shared/roots.txt") + ": Operation not permitted (os error 1)\n" +
                     "IO error: " + p("mine") + ": Permission denied (os error 13)\n");
  EXPECT_TRUE(fs::is_empty(other / "drop"));
  EXPECT_EQ(read_file(p("shared/roots.txt")), "root's");
  EXPECT_EQ(read_file(p("mine/a.txt")), "a");
}

TEST_F(CrossDevice, MoveWhoseSourceRemovalFailsKeepsOneWholeCopy) {
  write_file(p("locked.txt"), "locked");
  if (!set_immutable(p("locked.txt"), true)) GTEST_SKIP() << "no immutable flag on this file system";
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("locked.txt")}}, {"destDir", other.string()}}),
            "IO error: " + p("locked.txt") + ": Operation not permitted (os error 1)");
  // The source stayed whole, so its copy went again.
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_EQ(read_file(p("locked.txt")), "locked");
  // The flag has to go again, or the temporary folder could not be removed after the test.
  set_immutable(p("locked.txt"), false);

  // A tree whose removal fails part-way: either the source is whole and the copy gone, or the
  // copy is whole; never is the one whole tree removed.
  write_file(p("tree/a.txt"), "a");
  write_file(p("tree/z/b.txt"), "b");
  write_file(p("tree/m.txt"), "m");
  // Directory listings come in no fixed order, so a.txt and z may or may not be gone by the time
  // removal reaches m.txt. That is why two outcomes are accepted below.
  ASSERT_TRUE(set_immutable(p("tree/m.txt"), true));
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("tree")}}, {"destDir", other.string()}}),
            "IO error: " + p("tree") + ": Operation not permitted (os error 1)");
  set_immutable(p("tree/m.txt"), false);
  // If the copy is still there it must be the complete one, otherwise the source must be. Reading
  // all three files from the chosen side rules out a state where each side holds only a part.
  const fs::path whole = fs::exists(other / "tree") ? other / "tree" : fs::path(p("tree"));
  EXPECT_EQ(read_file(whole / "a.txt"), "a");
  EXPECT_EQ(read_file(whole / "z/b.txt"), "b");
  EXPECT_EQ(read_file(whole / "m.txt"), "m");
}

// A soft limit on descriptors far below what one per folder level would need, for one test.
struct LowDescriptorLimit {
  struct rlimit saved {};
  explicit LowDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit is lowered; the hard limit keeps its value, so the destructor may raise
    // the soft one back without privileges.
    struct rlimit low = saved;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(CrossDevice, DeepTreesAreCopiedMovedAndRemovedWithFewDescriptors) {
  constexpr int kDepth = 600;
  std::string rel = "deep";
  // Adds 600 levels below deep. One open descriptor per level would need over 600, three times the
  // limit of 200 set below, while the path of about 1,200 characters still fits in a single call.
  for (int i = 0; i < kDepth; ++i) rel += "/d";
  write_file(p(rel + "/leaf.txt"), "leaf");
  // A file beside the long branch: a walk that closed this folder on its way down has to return to
  // it and finish, or the folder is not empty and cannot be removed.
  write_file(p("deep/d/top.txt"), "top");
  LowDescriptorLimit limit(200);
  fs::create_directories(p("dest"));
  EXPECT_EQ(h.ok("copy_item", {{"src", p("deep")}, {"destDir", p("dest")}}), p("dest/deep"));
  EXPECT_EQ(read_file(p("dest/" + rel + "/leaf.txt")), "leaf");
  // Crosses file systems, so this covers both the deep copy and the deep removal of the source.
  EXPECT_EQ(h.ok("move_entries", {{"paths", {p("dest/deep")}}, {"destDir", other.string()}}),
            json({(other / "deep").string()}));
  EXPECT_EQ(read_file(other / rel / "leaf.txt"), "leaf");
  EXPECT_FALSE(fs::exists(p("dest/deep")));
  EXPECT_EQ(h.ok("delete_item", {{"path", (other / "deep").string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(other / "deep"));
  // The original tree is still in place and goes through the trash, so emptying the trash has to
  // cope with the same depth.
  h.ok("move_to_trash", {{"path", p("deep")}});
  EXPECT_FALSE(fs::exists(p("deep")));
  EXPECT_EQ(h.ok("empty_trash"), json(nullptr));
  EXPECT_TRUE(h.ok("list_trash").empty());
}

// "link/", "link//" and "link/." name the folder a link leads to even under lstat and
// O_NOFOLLOW; every command must still act on the link itself and leave the folder alone.
TEST_F(CrossDevice, PathsEndingInSlashActOnTheLinkNotOnItsTarget) {
  // One command under test: args turns the link text, suffix included, into the arguments, and
  // check looks at the result. The lambdas hold references to locals, so an Op must not outlive
  // the test.
  struct Op {
    const char* name;
    std::function<json(const std::string& link)> args;
    std::function<void(const std::string& link)> check;  // what the link became
  };
  const std::string same_dest = p("dest");
  const std::vector<Op> ops = {
      {"delete_item", [](const std::string& l) { return json{{"path", l}}; },
       [&](const std::string&) { EXPECT_FALSE(fs::exists(fs::symlink_status(p("link")))); }},
      {"move_entries", [&](const std::string& l) { return json{{"paths", {l}}, {"destDir", same_dest}}; },
       [&](const std::string&) { EXPECT_TRUE(fs::is_symlink(fs::path(same_dest) / "link")); }},
      {"move_entries", [&](const std::string& l) { return json{{"paths", {l}}, {"destDir", other.string()}}; },
       [&](const std::string&) {
         EXPECT_TRUE(fs::is_symlink(other / "link"));
         // The cleanup at the start of each round does not cover the other file system. Left here,
         // the link would push the next round's move to "link (1)".
         fs::remove(other / "link");
       }},
      {"move_item", [&](const std::string& l) { return json{{"src", l}, {"destDir", same_dest}}; },
       [&](const std::string&) { EXPECT_TRUE(fs::is_symlink(fs::path(same_dest) / "link")); }},
      {"copy_item", [&](const std::string& l) { return json{{"src", l}, {"destDir", same_dest}}; },
       [&](const std::string&) {
         EXPECT_TRUE(fs::is_symlink(p("link")));
         EXPECT_EQ(read_file(fs::path(same_dest) / "link" / "precious.txt"), "precious");
       }},
      {"rename_item", [](const std::string& l) { return json{{"oldPath", l}, {"newName", "renamed"}}; },
       [&](const std::string&) { EXPECT_TRUE(fs::is_symlink(p("renamed"))); }},
      {"move_to_trash", [](const std::string& l) { return json{{"path", l}}; },
       [&](const std::string&) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(p("link"))));
         EXPECT_TRUE(fs::exists(p("outside")));
       }},
      {"compress", [&](const std::string& l) { return json{{"paths", {l}}, {"dest", p("out.zip")}}; },
       [&](const std::string&) { EXPECT_TRUE(fs::is_symlink(p("link"))); }},
  };
  // Three spellings times eight operations make 24 rounds, each starting from a freshly made link
  // and destination.
  for (const std::string suffix : {"/", "//", "/."}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " of link" + suffix);
      // remove_all on a link removes just the link, so clearing leftovers leaves the outside
      // folder alone.
      for (const auto& leftover : {p("link"), p("renamed"), same_dest, p("out.zip")}) fs::remove_all(leftover);
      fs::create_directories(same_dest);
      write_file(p("outside/precious.txt"), "precious");
      fs::create_symlink(p("outside"), p("link"));
      const std::string link = p("link") + suffix;
      auto out = h.call(op.name, op.args(link));
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_EQ(read_file(p("outside/precious.txt")), "precious");
      // symlink_status shows that outside is still a real folder, not one that was moved away and
      // replaced by a link.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p("outside"))));
      op.check(link);
    }
  }
}

// A file system that refuses RENAME_NOREPLACE, as NFS and many FUSE file systems do.
int refuse_noreplace(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  // EINVAL is what renameat2 reports for a flag the file system does not support. Calls without
  // the flag go to the real function, so a fallback that uses plain renames can still work.
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

TEST_F(FileChanges, WithoutNoReplaceRenamesStillNeverReplace) {
  qv::core::set_rename_call(&refuse_noreplace);
  write_file(p("a.txt"), "new");
  write_file(p("b.txt"), "B");
  // Empty on purpose: a plain rename would put the Photos folder over it without an error, so the
  // fallback has to notice the taken name by itself.
  fs::create_directories(p("dest/Photos"));
  write_file(p("dest/a.txt"), "old");
  write_file(p("Photos/x.jpg"), "x");
  fs::create_directories(p("Empty"));

  json moved = h.ok("move_entries", {{"paths", {p("a.txt"), p("Photos")}}, {"destDir", p("dest")}});
  EXPECT_EQ(moved, json({p("dest/a.txt (1)"), p("dest/Photos (1)")}));
  EXPECT_EQ(read_file(p("dest/a.txt")), "old");
  EXPECT_EQ(read_file(p("dest/a.txt (1)")), "new");
  EXPECT_EQ(read_file(p("dest/Photos (1)/x.jpg")), "x");
  EXPECT_TRUE(fs::is_empty(p("dest/Photos")));
  EXPECT_FALSE(fs::exists(p("a.txt")));

  // A file onto an empty folder and a folder onto an empty folder. Both must report EEXIST, just
  // as they would with the flag supported.
  EXPECT_EQ(h.err("rename_item", {{"oldPath", p("b.txt")}, {"newName", "Empty"}}), kExists);
  EXPECT_EQ(h.err("rename_item", {{"oldPath", p("dest/Photos (1)")}, {"newName", "Photos"}}), kExists);
  EXPECT_EQ(read_file(p("b.txt")), "B");
  // The cause stays readable for callers that react to it.
  EXPECT_EQ(qv::core::rename_noreplace(p("b.txt"), p("dest/a.txt")).error().os_error, EEXIST);
  // A folder into its own subtree is refused and its reservation taken back.
  EXPECT_EQ(qv::core::rename_noreplace(p("dest"), p("dest/Photos/inner")).error().os_error, EINVAL);
  // The fallback claims the target name before renaming. When the rename then fails, the claim
  // must be removed, or an empty entry would stay behind.
  EXPECT_FALSE(fs::exists(p("dest/Photos/inner")));
  // Without this reset the replaced call would stay in force for tests that run later in the same
  // process.
  qv::core::set_rename_call(nullptr);
}

TEST_F(FileChanges, PathsHoldingNulAreRefusedNotCutShort) {
  // Cut at the NUL, each of these would act on the folder "victim".
  fs::create_directories(p("victim/inner"));
  write_file(p("x.txt"), "x");
  // The length of 14 counts the NUL and the 13 characters after it; without it the string would
  // end at the NUL and the test would pass a harmless path.
  const std::string nul = p("victim") + std::string("\0/../elsewhere", 14);
  const std::string refused = "IO error: file name contained an unexpected NUL byte";
  EXPECT_EQ(h.err("delete_item", {{"path", nul}}), refused);
  EXPECT_EQ(h.err("copy_item", {{"src", p("x.txt")}, {"destDir", nul}}), refused);
  EXPECT_EQ(h.err("move_item", {{"src", nul}, {"destDir", p("victim/inner")}}), refused);
  EXPECT_EQ(h.err("rename_item", {{"oldPath", nul}, {"newName", "y"}}), refused);
  EXPECT_EQ(h.err("move_entries", {{"paths", {nul}}, {"destDir", dir.path().string()}}), refused);
  // Here the destination check answers first, so the message differs from the NUL error;
  // list_directory below likewise gives its own "Not found". Both repeat the path in full, NUL
  // included.
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("x.txt")}}, {"destDir", nul}}), "Destination is not a directory: " + nul);
  EXPECT_EQ(h.err("get_file_info", {{"path", nul}}), refused);
  EXPECT_EQ(h.err("list_directory", {{"path", nul}}), "Not found: " + nul);
  EXPECT_TRUE(fs::is_directory(p("victim/inner")));
  EXPECT_EQ(read_file(p("x.txt")), "x");
}

int always_busy(int, const char*, int, const char*, unsigned) {
  // Any error other than EXDEV would do. A copy would succeed here, since both places are ordinary
  // folders, so an empty dest shows that none was tried.
  errno = EBUSY;
  return -1;
}

TEST_F(FileChanges, OnlyACrossDeviceRenameFallsBackToCopying) {
  qv::core::set_rename_call(&always_busy);
  write_file(p("a.txt"), "A");
  fs::create_directories(p("dest"));
  EXPECT_EQ(h.err("move_entries", {{"paths", {p("a.txt")}}, {"destDir", p("dest")}}),
            "IO error: Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(p("a.txt")), "A");
  EXPECT_TRUE(fs::is_empty(p("dest")));
  qv::core::set_rename_call(nullptr);
}

TEST(PathText, ComponentsAndJoins) {
  using qv::core::last_component;
  using qv::core::parent_text;
  // An absent value and an empty one differ: "b" has the parent "", while "/" has no parent at
  // all. "/a/.." has no name but still has the parent "/a".
  struct Case {
    const char* path;
    std::optional<std::string> name, parent;
  } cases[] = {
      {"/a/b", "b", "/a"},   {"/a/b/", "b", "/a"}, {"/a/./b/.", "b", "/a"}, {"/b", "b", "/"},
      {"b", "b", ""},        {"/", {}, {}},        {"", {}, {}},            {"/a/..", {}, "/a"},
      {"//srv//x", "x", "//srv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_component(c.path), c.name) << c.path;
    EXPECT_EQ(parent_text(c.path), c.parent) << c.path;
  }
  // Trailing slashes and "/." are dropped because they do not change which entry is meant, but
  // ".." stays, since removing it would name a different folder. The root never shrinks to an
  // empty text: "//" and "/." both give "/".
  for (auto [path, item] : {std::pair{"/a/b//", "/a/b"}, {"/a/b/.", "/a/b"}, {"/a/b/./", "/a/b"}, {"/a/b/./.", "/a/b"},
                             {"/a/b", "/a/b"}, {"/", "/"}, {"//", "/"}, {"/.", "/"}, {"/a/..", "/a/.."}, {".", "."}})
    EXPECT_EQ(qv::core::item_path(path), item) << path;
  EXPECT_EQ(qv::core::join_path("/", "x"), "/x");
  EXPECT_EQ(qv::core::join_path("/a/", "x"), "/a/x");
  EXPECT_EQ(qv::core::join_path("/a", "x"), "/a/x");
  EXPECT_TRUE(qv::core::is_same_or_inside("/a", "/a/b"));
  EXPECT_TRUE(qv::core::is_same_or_inside("/", "/a"));
  // The comparison goes by whole components: "/a" is a prefix of "/ab" as text, but not as a
  // folder.
  EXPECT_FALSE(qv::core::is_same_or_inside("/a", "/ab"));
}

}  // namespace
