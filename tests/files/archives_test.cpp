/*
 * Runs the archive commands compress, decompress, export_encrypted_zip and decrypt_zip on real
 * files and checks replies, error texts and what is left on disk. Input archives come from libzip,
 * from 7z, zip and Python, or from a byte-level builder, so that layouts the commands would not
 * write themselves can be tried; results are read back by libzip or by those outside tools. An
 * export answers at once with its archive's path and does its work in the background, so a test
 * waits for the finished event before it opens the archive. The byte cap on extraction is shared
 * by the whole process and is reset after each test.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "doc_fixtures.hpp"
#include "files/archives.hpp"
#include "files/testing.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

// Long and varied enough to satisfy the rule tested in PasswordRule, so an export given this key
// is never refused because of it.
const std::string kPass = "Secret-pass1";

// A name ending in '/' makes a folder entry, and `data` is then ignored.
struct ZipItem {
  std::string name;
  std::string data;
};

// Writes an archive through libzip directly, so that names no writer of ours would produce
// ("../x", absolute, drive prefixes) can be tried.
void make_zip(const fs::path& path, const std::vector<ZipItem>& items, const char* password = nullptr,
              bool store = false) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // Iterating by reference matters: the sources made below point into the strings of `items`,
  // which have to stay alive until zip_close.
  for (const auto& it : items) {
    zip_int64_t idx;
    if (it.name.ends_with('/')) {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves ownership of the buffer with the caller; libzip neither copies nor
      // frees it and reads it only when the archive is closed.
      zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // Storing keeps the encrypted data as long as the plain data, so a test can work out which
      // byte of the file belongs to which entry.
      if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
      // Encryption is set per entry and is not applied to folder entries, which have no data to
      // protect.
      if (password) zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
  }
  // libzip compresses, encrypts and writes during the close, so an error in a source or in the
  // output file shows up here and not at the calls above.
  ASSERT_EQ(zip_close(za), 0);
}

// `encryption` is libzip's ZIP_EM_* value, which lets a test tell a plain entry from an encrypted
// one without trying to open it.
struct ZipEntryInfo {
  std::string name;
  std::string data;
  zip_uint16_t encryption;
};

// Every entry of an archive with its data, read back by libzip.
std::vector<ZipEntryInfo> read_zip(const fs::path& path, const char* password = nullptr) {
  std::vector<ZipEntryInfo> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << path;
  if (!za) return out;
  // Walks by index and not by name, so entries that share a name are all returned, in archive
  // order.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name in `st` belongs to the open archive; copying it into a string lets it outlive
    // zip_discard.
    ZipEntryInfo e{st.name, {}, st.encryption_method};
    if (!e.name.ends_with('/')) {
      // A null password is enough for plain entries. An encrypted one then fails to open, which is
      // recorded as a test failure while the remaining entries are still read.
      zip_file_t* f = zip_fopen_index_encrypted(za, static_cast<zip_uint64_t>(i), 0, password);
      EXPECT_NE(f, nullptr) << e.name;
      if (f) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<std::size_t>(n));
        // zip_fread gives 0 at the end of the data and -1 on an error such as a CRC mismatch, so
        // this separates a complete read from one that broke off.
        EXPECT_EQ(n, 0) << e.name;
        zip_fclose(f);
      }
    }
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything, which suits a handle that was opened just for
  // reading.
  zip_discard(za);
  return out;
}

// Keeps archive order and duplicates, because some tests check where an entry stands and not just
// that it exists.
std::vector<std::string> names_of(const std::vector<ZipEntryInfo>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.name);
  return n;
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd) {
  // The exit status is dropped and a command that cannot be started gives an empty string, so
  // callers compare against output that a failed command would not print.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Looks at one level only and takes names without contents; compared before and after a command,
// it shows leftovers such as half-made folders or temporary files.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every file and folder below `dir`, relative, with file contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    // A folder is recorded as "/", so an empty folder still appears in the map and differs from an
    // empty file.
    out[rel] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

// Adds two things to the command harness: the extraction cap is put back after a test, and
// background exports can be waited for.
class Archives : public qv::test::CommandTest {
 protected:

  // The cap is set through a free function and would outlive the test that lowered it; without
  // this reset, later tests in the same process would extract under a 1 MiB limit.
  void TearDown() override { qv::files::set_extract_byte_cap(std::nullopt); }

  // The events of exports until `count` of them have finished.
  std::vector<json> wait_for_finished(std::size_t count) {
    // Polls up to 3000 times with a 10 ms pause, so it gives up after roughly 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto events = h.events.payloads("enc-zip-progress");
      std::size_t finished = 0;
      // Progress events lack the "finished" key and add 0. The count runs over everything recorded
      // so far, so a second export in one test needs either a higher `count` or a cleared event
      // log first.
      for (const auto& e : events) finished += e.contains("finished");
      if (finished >= count) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not fatal: the caller still receives the events that did arrive, and its own comparisons
    // then show how far the export came.
    ADD_FAILURE() << "export did not finish";
    return h.events.payloads("enc-zip-progress");
  }
};

// The file is selected before the folder and yet is stored last. The folder's contents are stored
// relative to it, without "Photos/" in front, and the path that does not exist is skipped without
// an error.
TEST_F(Archives, CompressPutsFolderTreesFirstAndOtherToolsReadIt) {
  write_file(p("Photos/a.jpg"), "AAA");
  write_file(p("Photos/2024/b.jpg"), std::string(200000, 'b'));
  fs::create_directories(p("Photos/empty"));
  write_file(p("note.txt"), "note");
  fs::create_directories(p("out"));
  const json args = {{"paths", {p("note.txt"), p("missing"), p("Photos")}}, {"dest", p("out/pack.zip")}};
  EXPECT_EQ(h.ok("compress", args), p("out/pack.zip"));

  auto entries = read_zip(p("out/pack.zip"));
  auto names = names_of(entries);
  // Four entries from below Photos plus note.txt; "missing" adds none.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.back(), "note.txt");
  // Compared as a set because siblings follow the order in which the file system lists them; the
  // last name, note.txt, was checked above and is cut off.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end() - 1),
            (std::set<std::string>{"a.jpg", "2024/", "2024/b.jpg", "empty/"}));
  // A folder's entry has to come before what it holds; here b.jpg is the only thing in 2024, so it
  // must follow directly.
  auto dir_at = std::find(names.begin(), names.end(), "2024/");
  EXPECT_EQ(*(dir_at + 1), "2024/b.jpg");
  for (const auto& e : entries) EXPECT_EQ(e.encryption, ZIP_EM_NONE);

  // Debian's unzip and Python's zipfile read the same archive; entry times are local times.
  EXPECT_EQ(run("unzip -p '" + p("out/pack.zip") + "' 2024/b.jpg | wc -c"), "200000\n");
  // The -1 lets mktime decide about daylight saving. Zip times have a resolution of two seconds,
  // and 120 seconds also leaves room for a slow run. testzip returns None when the CRCs of all
  // entries match.
  EXPECT_EQ(run("/usr/bin/python3 -c \"import sys,time,zipfile\n"
                "z=zipfile.ZipFile(sys.argv[1]); now=time.time()\n"
                "ok=all(abs(time.mktime(i.date_time+(0,0,-1))-now)<120 for i in z.infolist())\n"
                "print(z.testzip() is None and ok)\" '" +
                p("out/pack.zip") + "'"),
            "True\n");

  // An existing archive is never replaced: the new one takes the counter, before the
  // extension so that it is still a .zip by name.
  EXPECT_EQ(h.ok("compress", args), p("out/pack (1).zip"));
  // The second run is given the same arguments and has to yield the same entries in the same
  // order; only the archive's name differs.
  EXPECT_EQ(names_of(read_zip(p("out/pack (1).zip"))), names);
  EXPECT_EQ(listing(p("out")), (std::set<std::string>{"pack.zip", "pack (1).zip"}));
}

TEST_F(Archives, CompressEdgeSelections) {
  // An empty list is refused, while a list whose paths are all gone, as below, still produces an
  // archive.
  EXPECT_EQ(h.err("compress", {{"paths", json::array()}, {"dest", p("none.zip")}}), "No files selected");
  EXPECT_FALSE(fs::exists(p("none.zip")));

  // Nothing selected exists: an archive without entries, which other tools accept.
  EXPECT_EQ(h.ok("compress", {{"paths", {p("gone")}}, {"dest", p("empty.zip")}}), p("empty.zip"));
  EXPECT_TRUE(read_zip(p("empty.zip")).empty());
  EXPECT_EQ(run("/usr/bin/python3 -c \"import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))\" '" +
                p("empty.zip") + "'"),
            "0\n");

  // An empty selected folder adds nothing; a link back to an ancestor is left out, while a
  // link to a folder elsewhere is archived as a folder.
  fs::create_directories(p("bare"));
  write_file(p("elsewhere/e.txt"), "E");
  write_file(p("tree/sub/x.txt"), "X");
  // Following this link would lead to tree/sub/loop/sub/loop and so on without end. The expected
  // names therefore have no "sub/loop" at all, not even as an empty folder.
  fs::create_directory_symlink(p("tree"), p("tree/sub/loop"));
  fs::create_directory_symlink(p("elsewhere"), p("tree/ext"));
  EXPECT_EQ(h.ok("compress", {{"paths", {p("bare"), p("tree")}}, {"dest", p("t.zip")}}), p("t.zip"));
  auto names = names_of(read_zip(p("t.zip")));
  // The contents of both selected folders land at the top level, which is why neither "bare/" nor
  // "tree/" is among the names.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"sub/", "sub/x.txt", "ext/", "ext/e.txt"}));
}

// A folder's own name is not stored, so "one" and "two" both offer an entry "readme.txt" and the
// second one fails the archive. The FIFO case shows that an unreadable kind of file inside a
// selected folder is also fatal.
TEST_F(Archives, CompressFailuresLeaveNoArchive) {
  write_file(p("one/readme.txt"), "1");
  write_file(p("two/readme.txt"), "2");
  write_file(p("fifo/ok.txt"), "ok");
  ASSERT_EQ(::mkfifo(p("fifo/pipe").c_str(), 0600), 0);
  // `second` is an optional further selection, empty for none. `error_start` is compared as a
  // prefix, so further text after it does not matter.
  struct Case {
    std::string folder;
    std::string second;
    std::string error_start;
  };
  std::vector<Case> cases{
      {"one", "two", "IO error: " + p("two/readme.txt") + ": File already exists"},
      {"fifo", "", "IO error: " + p("fifo/pipe") + ": not a regular file"},
  };
  // A selected file that cannot be read fails the whole archive (root reads it anyway).
  if (::geteuid() != 0) {
    // Root is not stopped by file permissions and would read the file, so the case is added for
    // other users only.
    write_file(p("locked.txt"), "locked");
    fs::permissions(p("locked.txt"), fs::perms::none);
    cases.push_back({"locked.txt", "", "IO error: " + p("locked.txt") + ": Permission denied"});
  }
  for (const Case& c : cases) {
    json paths = {p(c.folder)};
    if (!c.second.empty()) paths.push_back(p(c.second));
    fs::create_directories(p("out"));
    std::string e = h.err("compress", {{"paths", paths}, {"dest", p("out/x.zip")}});
    EXPECT_TRUE(e.starts_with(c.error_start)) << c.folder << ": " << e;
    // The folder has to be empty, not merely without x.zip, so a temporary file left behind fails
    // the test as well.
    EXPECT_TRUE(fs::is_empty(p("out"))) << c.folder;
  }
}

// The Unix mode stored with each entry, by name.
std::map<std::string, unsigned> stored_modes(const fs::path& archive) {
  // Folder entries are included, with their trailing '/' as part of the key.
  std::map<std::string, unsigned> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << archive;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    // In archives made on Unix the upper 16 bits of the attributes hold the file's mode. The mask
    // drops the file type: 0100755 becomes 0755.
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = (attr >> 16) & 07777;
  }
  zip_discard(za);
  return out;
}

// Here the archive is kept although the command answers with an error: the error text is how the
// caller learns which paths were left out. A FIFO selected directly is skipped in this way, unlike
// the one inside a folder in CompressFailuresLeaveNoArchive.
TEST_F(Archives, CompressStoresEverythingElseAndNamesWhatItLeftOut) {
  write_file(p("tree/ok.txt"), "ok");
  fs::create_symlink(p("nowhere"), p("tree/dangling"));
  write_file(p("tree/run.sh"), "#!/bin/sh\n");
  // Executable for the owner, so it is stored as 0755; the group's write permission in 0775 is
  // dropped.
  fs::permissions(p("tree/run.sh"), fs::perms(0775));
  write_file(p("tree/shared.txt"), "s");
  // The group may execute this file but its owner may not, and the owner's bit decides: 0676 is
  // stored as 0644. The same holds for 0610 below.
  fs::permissions(p("tree/shared.txt"), fs::perms(0676));
  write_file(p("tree/group-only"), "g");
  fs::permissions(p("tree/group-only"), fs::perms(0610));
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  fs::create_directories(p("out"));
  EXPECT_EQ(h.err("compress", {{"paths", {p("tree"), p("pipe")}}, {"dest", p("out/x.zip")}}),
            "Archive " + p("out/x.zip") + " written without: " + p("tree/dangling") + " (a link that leads nowhere), " +
                p("pipe") + " (not a regular file or folder)");
  // Owner-executable files keep their execute bit; nothing is group- or world-writable.
  EXPECT_EQ(stored_modes(p("out/x.zip")),
            (std::map<std::string, unsigned>{{"ok.txt", 0644}, {"run.sh", 0755}, {"shared.txt", 0644},
                                             {"group-only", 0644}}));
  // The umask is fixed so that the permissions checked next do not depend on the environment the
  // tests run in.
  ASSERT_EQ(std::system(("umask 022 && unzip -q '" + p("out/x.zip") + "' -d '" + p("unzipped") + "'").c_str()), 0);
  EXPECT_EQ(fs::status(p("unzipped/run.sh")).permissions(), fs::perms(0755));

  // The encrypted export keeps the execute bit too.
  const std::string enc = h.ok("export_encrypted_zip", {{"paths", {p("tree/run.sh")}}, {"key", kPass}})[0];
  // The reply names the archive before it is complete, so reading it has to wait for the finished
  // event.
  wait_for_finished(1);
  EXPECT_EQ(stored_modes(enc), (std::map<std::string, unsigned>{{"run.sh", 0755}}));
}

// The archive is created in the folder of the first selected path, and that folder is itself
// selected. The walk through "work" therefore meets the file being written and has to pass over
// it.
TEST_F(Archives, ExportOfAFileAndItsFolderLeavesItsOwnArchiveOut) {
  write_file(p("work/a.txt"), "A");
  const std::string archive = h.ok("export_encrypted_zip", {{"paths", {p("work/a.txt"), p("work")}}, {"key", kPass}})[0];
  // If the archive were placed elsewhere, the test would pass without touching the case it is
  // about.
  ASSERT_EQ(fs::path(archive).parent_path(), p("work"));
  auto events = wait_for_finished(1);
  EXPECT_EQ(events.back()["ok"], true) << events.back().dump();
  // An export keeps the selected folder's name, so "a.txt" and "work/a.txt" do not clash although
  // both come from the same file.
  EXPECT_EQ(names_of(read_zip(archive, kPass.c_str())), (std::vector<std::string>{"a.txt", "work/", "work/a.txt"}));
}

// The bytes E9 and E8 are not valid UTF-8 here, and both turn into U+FFFD in a stored name. Two
// files that differ on disk would then share one name, so the second is given a counter instead of
// failing the archive.
TEST_F(Archives, NamesThatReadTheSameAreBothStored) {
  const std::string fffd = "\xEF\xBF\xBD";
  write_file(p("sel/caf\xE9.txt"), "e acute");
  write_file(p("sel/caf\xE8.txt"), "e grave");
  write_file(p("sel/sub\xE9/a"), "1");
  write_file(p("sel/sub\xE8/a"), "2");
  EXPECT_EQ(h.ok("compress", {{"paths", {p("sel")}}, {"dest", p("out.zip")}}), p("out.zip"));
  std::map<std::string, std::string> stored;
  // The map would merge equal names, so the size checked below also proves that the stored names
  // are distinct. It is checked before the lookups because operator[] adds a name that is not
  // there.
  for (const auto& e : read_zip(p("out.zip"))) stored[e.name] = e.data;
  // Which of the two takes the counter follows the folder's order; both are there.
  EXPECT_EQ(stored.size(), 6u);
  // For a file the counter goes before the extension.
  EXPECT_EQ(std::set<std::string>({stored["caf" + fffd + ".txt"], stored["caf" + fffd + " (1).txt"]}),
            (std::set<std::string>{"e acute", "e grave"}));
  // For a folder the counter becomes part of its name, and the file inside follows it, so the two
  // files called "a" stay apart.
  EXPECT_EQ(std::set<std::string>({stored["sub" + fffd + "/a"], stored["sub" + fffd + " (1)/a"]}),
            (std::set<std::string>{"1", "2"}));

  const std::string enc = h.ok("export_encrypted_zip", {{"paths", {p("sel")}}, {"key", kPass}})[0];
  wait_for_finished(1);
  std::map<std::string, std::string> exported;
  for (const auto& e : read_zip(enc, kPass.c_str())) exported[e.name] = e.data;
  // The six entries of the plain archive and one for "sel/", which an export stores too.
  EXPECT_EQ(exported.size(), 7u);
  EXPECT_EQ(std::set<std::string>({exported["sel/caf" + fffd + ".txt"], exported["sel/caf" + fffd + " (1).txt"]}),
            (std::set<std::string>{"e acute", "e grave"}));
  EXPECT_EQ(std::set<std::string>({exported["sel/sub" + fffd + "/a"], exported["sel/sub" + fffd + " (1)/a"]}),
            (std::set<std::string>{"1", "2"}));
}

TEST_F(Archives, DecompressKeepsEveryEntryInsideANewFolder) {
  fs::create_directories(p("outside"));
  // Names that climb out, start at the root or carry a drive prefix are skipped without failing
  // the rest. A backslash counts as a separator, so "a\c.txt" becomes a/c.txt, and "." parts
  // vanish, so "./d/./e.txt" becomes d/e.txt.
  make_zip(p("evil.zip"), {{"ok/a.txt", "A"},
                           {"a\\c.txt", "C"},
                           {"../x.txt", "X"},
                           {"/abs.txt", "Y"},
                           {"C:\\z.txt", "Z"},
                           {"ok/../../up.txt", "U"},
                           {"./d/./e.txt", "E"},
                           {"dir/", ""},
                           {"a/x/deep.txt", "D"}});
  // The destination exists and holds a link planted where an entry's folder would go.
  fs::create_directories(p("dest"));
  // Extracting into this existing folder would write a/c.txt through the link into "outside".
  // Taking the unused name "dest (1)" avoids the link altogether.
  fs::create_directory_symlink(p("outside"), p("dest/a"));
  EXPECT_EQ(h.ok("decompress", {{"path", p("evil.zip")}, {"destDir", p("dest")}}), p("dest (1)"));
  EXPECT_EQ(tree(p("dest (1)")), (std::map<std::string, std::string>{{"ok", "/"},
                                                                      {"ok/a.txt", "A"},
                                                                      {"a", "/"},
                                                                      {"a/c.txt", "C"},
                                                                      {"a/x", "/"},
                                                                      {"a/x/deep.txt", "D"},
                                                                      {"d", "/"},
                                                                      {"d/e.txt", "E"},
                                                                      {"dir", "/"}}));
  EXPECT_TRUE(fs::is_empty(p("outside")));
  // Looks beside the destination too, where "../x.txt" or "ok/../../up.txt" would have ended up.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"outside", "evil.zip", "dest", "dest (1)"}));

  // An archive written by Debian's zip; missing parents of the destination are created.
  write_file(p("src/folder/f.txt"), "from zip");
  // Running zip from inside src makes the stored names relative, starting at "folder/".
  run("cd '" + p("src") + "' && zip -qr ../tool.zip folder");
  EXPECT_EQ(h.ok("decompress", {{"path", p("tool.zip")}, {"destDir", p("new/deeper/tool")}}), p("new/deeper/tool"));
  EXPECT_EQ(read_file(p("new/deeper/tool/folder/f.txt")), "from zip");
}

// The two commands word their errors differently: decompress reports an unreadable archive as
// "Parse error", while decrypt_zip, tested further down, says "IO error".
TEST_F(Archives, DecompressRefusals) {
  write_file(p("plain.txt"), "not an archive at all");
  std::string e = h.err("decompress", {{"path", p("plain.txt")}, {"destDir", p("d1")}});
  EXPECT_TRUE(e.starts_with("Parse error: ")) << e;
  EXPECT_FALSE(fs::exists(p("d1")));

  e = h.err("decompress", {{"path", p("missing.zip")}, {"destDir", p("d2")}});
  EXPECT_TRUE(e.starts_with("IO error: No such file")) << e;
  EXPECT_FALSE(fs::exists(p("d2")));

  make_zip(p("locked.zip"), {{"s.txt", "secret"}}, kPass.c_str());
  EXPECT_EQ(h.err("decompress", {{"path", p("locked.zip")}, {"destDir", p("d3")}}),
            "Parse error: s.txt: No password provided");

  // A link stored in an archive comes out as a plain file holding its target text, so an
  // entry below it cannot pass through it.
  fs::create_directories(p("outside"));
  {
    // The link has to be the first item, because the attributes below are set on entry 0 and
    // because it must be extracted before the entry that tries to pass through it.
    make_zip(p("link.zip"), {{"lnk", p("outside")}, {"lnk/x.txt", "X"}});
    int err = 0;
    zip_t* za = zip_open(p("link.zip").c_str(), 0, &err);
    ASSERT_NE(za, nullptr);
    // 0120777 is the mode of a symbolic link with full permissions, shifted into the upper half
    // where Unix modes are kept. The entry's data, the path of "outside", thereby becomes the
    // link's target.
    ASSERT_EQ(zip_file_set_external_attributes(za, 0, 0, ZIP_OPSYS_UNIX, 0120777u << 16), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  // Checks the setup: another tool really lists the entry as a link, so the test below is not
  // passing on an ordinary file.
  EXPECT_EQ(run("unzip -Z -l '" + p("link.zip") + "' lnk | head -c 1"), "l");
  e = h.err("decompress", {{"path", p("link.zip")}, {"destDir", p("d5")}});
  EXPECT_TRUE(e.starts_with("IO error: lnk/x.txt: Not a directory")) << e;
  // symlink_status does not follow links, so a real link would be reported as such. The folder d5
  // and the file written before the failure remain.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p("d5/lnk"))));
  EXPECT_TRUE(fs::is_empty(p("outside")));

  // A reader that never blocks: a FIFO given as the archive fails at once.
  ASSERT_EQ(::mkfifo(p("pipe.zip").c_str(), 0600), 0);
  e = h.err("decompress", {{"path", p("pipe.zip")}, {"destDir", p("d4")}});
  EXPECT_TRUE(e.starts_with("IO error: ")) << e;
}

TEST_F(Archives, ExtractionStopsAtTheByteCapAndRemovesItsFolder) {
  // Megabytes of zeros compress to a few kilobytes.
  make_zip(p("bomb.zip"), {{"small.txt", "fine"}, {"zeros.bin", std::string(4 << 20, '\0')}});
  make_zip(p("ebomb.zip"), {{"small.txt", "fine"}, {"zeros.bin", std::string(4 << 20, '\0')}}, kPass.c_str());
  // Proves that the archive itself is far below the cap, so the refusal can come only from
  // counting the expanded bytes.
  ASSERT_LT(fs::file_size(p("bomb.zip")), 64u << 10);
  // 1 << 20 is 1048576, the number in the message below. zeros.bin expands to 4194304 bytes, and
  // small.txt fits easily, so extraction stops in the second entry.
  qv::files::set_extract_byte_cap(1 << 20);
  std::string e = h.err("decompress", {{"path", p("bomb.zip")}, {"destDir", p("out")}});
  EXPECT_TRUE(e.starts_with("IO error: zeros.bin: the archive expands to more than 1048576 bytes")) << e;
  // small.txt had already come out in full; going over the cap removes it together with the
  // folder.
  EXPECT_FALSE(fs::exists(p("out")));
  e = h.err("decrypt_zip", {{"archive", p("ebomb.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: zeros.bin: the archive expands")) << e;
  EXPECT_FALSE(fs::exists(p("ebomb")));

  // A destination that existed before is never removed: only the folder this call made.
  fs::create_directories(p("kept"));
  // Since "kept" exists, the call works in "kept (1)" and has to remove that folder and no other.
  h.err("decompress", {{"path", p("bomb.zip")}, {"destDir", p("kept")}});
  EXPECT_TRUE(fs::exists(p("kept")));
  EXPECT_FALSE(fs::exists(p("kept (1)")));
}

TEST_F(Archives, PasswordRule) {
  struct Case {
    std::string key;
    std::optional<std::string> code;
  };
  // Seven characters are too few even with four kinds among them, and eight of one kind are too
  // weak; "abcdefg1" has two kinds and passes, and a space counts as a kind too. Letters without
  // case add length but no kind: eight ideographs with "1" have one kind and fail, and adding "!"
  // makes two.
  for (const Case& c : std::vector<Case>{
           {"Ab1!xyz", "pass_too_short"},
           {"", "pass_too_short"},
           {"abcdefgh", "pass_too_weak"},
           {"ABCDEFGHIJ", "pass_too_weak"},
           {"中文中文中文中文", "pass_too_weak"},
           {"abcdefg1", std::nullopt},
           {"abcd efg", std::nullopt},
           {"ÄÖÜäöüßx", std::nullopt},
           {"中文中文中文中文1", "pass_too_weak"},
           {"中文中文中文中文1!", std::nullopt},
       }) {
    EXPECT_EQ(qv::files::check_archive_password(c.key), c.code) << c.key;
  }
  // The rule comes before the selection is looked at.
  EXPECT_EQ(h.err("export_encrypted_zip", {{"paths", json::array()}, {"key", "short"}}), "pass_too_short");
  // With an acceptable key the same empty selection gets its own error.
  EXPECT_EQ(h.err("export_encrypted_zip", {{"paths", json::array()}, {"key", kPass}}), "No files selected");
  // Paths that are all gone count as no selection here, whereas compress writes an empty archive
  // for them.
  EXPECT_EQ(h.err("export_encrypted_zip", {{"paths", {p("gone")}}, {"key", kPass}}), "No files selected");
  // No refusal may leave an archive behind, not even an empty file that reserves the name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Archives, EncryptedExportRoundTrip) {
  // These 45 photos, the entry "Photos/" and top.txt make the 47 entries expected below.
  for (int i = 0; i < 45; ++i) write_file(p("work/Photos/" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i));
  fs::create_directories(p("elsewhere/inner"));
  // An export leaves out a link to a folder, while compress archives such a link as a folder.
  fs::create_directory_symlink(p("elsewhere"), p("work/Photos/linked-folder"));
  write_file(p("work/top.txt"), "top file");

  const json selection = {p("work/gone"), p("work/Photos"), p("work/top.txt")};
  json reply = h.ok("export_encrypted_zip", {{"paths", selection}, {"key", kPass}});
  ASSERT_TRUE(reply.is_array() && reply.size() == 1);
  const std::string archive = reply[0];
  EXPECT_TRUE(std::regex_match(archive, std::regex(p("work") + R"(/archive-\d{8}-\d{6}\.zip)"))) << archive;
  auto events = wait_for_finished(1);
  const std::string name = fs::path(archive).filename().string();
  // Progress is reported after 20 entries and again after 40, and once more at the end because 47
  // is not a multiple of 20. The total is right from the first event, so the entries are counted
  // before any is written.
  EXPECT_EQ(events, (std::vector<json>{{{"done", 20}, {"total", 47}},
                                       {{"done", 40}, {"total", 47}},
                                       {{"done", 47}, {"total", 47}},
                                       {{"finished", true}, {"name", name}, {"ok", true}}}));
  // Keys come in alphabetical order.
  EXPECT_EQ(h.events.events().back().payload, R"({"finished":true,"name":")" + name + R"(","ok":true})");

  auto entries = read_zip(archive, kPass.c_str());
  ASSERT_EQ(entries.size(), 47u);
  EXPECT_EQ(entries.front().name, "Photos/");
  EXPECT_EQ(entries.front().encryption, ZIP_EM_NONE);
  EXPECT_EQ(entries.back().name, "top.txt");
  EXPECT_EQ(entries.back().data, "top file");
  // Starts at 1 because entry 0 is the folder, which is stored without encryption.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].encryption, ZIP_EM_AES_256) << entries[i].name;

  // Decryption gives back the same tree, in a folder named after the archive.
  const std::string out = h.ok("decrypt_zip", {{"archive", archive}, {"key", kPass}});
  // Cutting the four characters of ".zip" gives the folder's name.
  EXPECT_EQ(out, archive.substr(0, archive.size() - 4));
  auto got = tree(out);
  EXPECT_EQ(got.size(), 47u);
  EXPECT_EQ(got["Photos/44.jpg"], "photo 44");
  EXPECT_EQ(got["top.txt"], "top file");
  // Other lookups with operator[] above add just the names they ask for, so this still reports
  // what was extracted.
  EXPECT_FALSE(got.contains("Photos/linked-folder"));
}

TEST_F(Archives, ExportsNeverShareOrDeleteAnArchive) {
  write_file(p("a.txt"), "A");
  // Two exports in the same second get their own archives.
  std::string first = h.ok("export_encrypted_zip", {{"paths", {p("a.txt")}}, {"key", kPass}})[0];
  std::string second = h.ok("export_encrypted_zip", {{"paths", {p("a.txt")}}, {"key", kPass}})[0];
  EXPECT_NE(first, second);
  // The two exports may finish in either order, so the test waits for both before it opens an
  // archive.
  auto events = wait_for_finished(2);
  EXPECT_EQ(read_zip(first, kPass.c_str()).at(0).data, "A");
  EXPECT_EQ(read_zip(second, kPass.c_str()).at(0).data, "A");

  // A failing export removes only its own archive; a FIFO fails it instead of hanging it.
  write_file(p("bad/ok.txt"), "ok");
  ASSERT_EQ(::mkfifo(p("bad/pipe").c_str(), 0600), 0);
  // Without clearing, the finished events of the first two exports would satisfy the wait below at
  // once.
  h.events.clear();
  std::string failed = h.ok("export_encrypted_zip", {{"paths", {p("bad")}}, {"key", kPass}})[0];
  events = wait_for_finished(1);
  ASSERT_FALSE(events.empty());
  // The command itself answered without an error, since its reply is sent before the files are
  // read; the failure arrives only as an event.
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_EQ(events.back()["error"], "IO error: " + p("bad/pipe") + ": not a regular file");
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  for (const auto& n : listing(dir.path())) EXPECT_FALSE(n.find(".zip.") != std::string::npos) << n;
}

// Flips rather than sets a byte: ciphertext is random, so any set value is already there at times.
void flip_byte(const fs::path& file, std::uintmax_t at) {
  // Opening for both input and output without truncation keeps the rest of the file as it is.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  const char c = static_cast<char>(f.get());
  // Reading has moved the position on by one byte, so it must be set back; a file stream also
  // needs a seek between reading and writing.
  f.seekp(static_cast<std::streamoff>(at));
  // XOR with a non-zero value changes whatever byte is there.
  f.put(static_cast<char>(c ^ 0x20));
}

TEST_F(Archives, DecryptChoosesAFreshFolderAndKeepsNothingUnchecked) {
  make_zip(p("Report.zip"), {{"r.txt", "report"}}, kPass.c_str());
  // Both "Report" and "Report (1)" are taken, one by a folder and one by a file, so the counter
  // has to go on to 2.
  fs::create_directories(p("Report"));
  write_file(p("Report (1)"), "a file takes the name too");
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("Report.zip")}, {"key", kPass}}), p("Report (2)"));
  EXPECT_EQ(read_file(p("Report (2)/r.txt")), "report");

  auto before = listing(dir.path());
  EXPECT_EQ(h.err("decrypt_zip", {{"archive", p("Report.zip")}, {"key", "Wrong-pass1"}}), "wrong_password");
  // Equal listings mean that the folder meant for this attempt, which would have been "Report
  // (3)", is gone again.
  EXPECT_EQ(listing(dir.path()), before);

  // Unencrypted entries need no password; an archive without extension gets " (1)".
  make_zip(p("plain"), {{"p.txt", "plain"}});
  // The archive itself occupies the name "plain", so its folder cannot have it.
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("plain")}, {"key", "anything"}}), p("plain (1)"));
  EXPECT_EQ(read_file(p("plain (1)/p.txt")), "plain");

  write_file(p("junk.zip"), "junk");
  std::string e = h.err("decrypt_zip", {{"archive", p("junk.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: ")) << e;
  // For a file that is no archive decrypt_zip leaves its new folder behind, empty, whereas
  // decompress leaves none.
  EXPECT_TRUE(fs::is_empty(p("junk")));

  // Data that fails authentication never appears, not even in part, and takes the folder and
  // what was extracted before it along.
  const std::string body(4000, 'Q');
  // Stored, not compressed: 4000 equal bytes would deflate to almost nothing, and the offset used
  // below would then miss them.
  make_zip(p("tampered.zip"), {{"first.txt", "intact"}, {"t.txt", body}}, kPass.c_str(), true);
  // The authentication code and the closing directory take up far fewer than 1200 bytes, and the
  // entry's data is 4000 bytes long, so this position lies well inside it.
  flip_byte(p("tampered.zip"), fs::file_size(p("tampered.zip")) - 1200);  // in t.txt's encrypted data
  e = h.err("decrypt_zip", {{"archive", p("tampered.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: t.txt: the data does not match its authentication code")) << e;
  EXPECT_FALSE(fs::exists(p("tampered")));
}

// Bytes that deflate to about half their size, so that every codec has real work.
std::string sample_bytes(std::size_t n, unsigned seed) {
  // The sequence of mt19937 is fixed by the C++ standard, so a given seed yields the same bytes on
  // each platform.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // One 32-bit number serves eight characters of four bits each, so a new one is drawn at every
    // eighth index. The characters run from 'a' to 'p'.
    if (i % 8 == 0) bits = rng();
    s[i] = static_cast<char>('a' + (bits & 15));
    bits >>= 4;
  }
  return s;
}

// Every file and folder below `dir`, relative, with whether it matches `want` byte for byte.
void expect_tree(const fs::path& dir, const std::map<std::string, std::string>& want) {
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dir)) got.insert(fs::relative(e.path(), dir).string());
  std::set<std::string> names;
  for (const auto& [n, _] : want) names.insert(n);
  EXPECT_EQ(got, names);
  for (const auto& [n, data] : want) {
    // Skips folders, whose wanted data is ignored, and missing files, which the comparison of
    // names has already reported.
    if (!fs::is_regular_file(dir / n)) continue;
    const std::string read = read_file(dir / n);
    // EXPECT_EQ on the strings would print both of them on a mismatch, up to 50 MB each; the sizes
    // are enough to go by.
    EXPECT_TRUE(read == data) << n << ": " << read.size() << " bytes, want " << data.size();
  }
}

// A failed decryption: the wrong-password code, or (for the rare wrong password that passes the
// quick check) the text of data that fails its check.
bool refused_as_wrong_password(const std::string& e) {
  // ZipCrypto checks a single byte, so about one wrong password in 256 gets past it; AES entries
  // compare two bytes, about one in 65536. The error then appears only after the data has been
  // read.
  return e == "wrong_password" || e.find("(a wrong password or a damaged archive)") != std::string::npos;
}

TEST_F(Archives, ArchivesMadeBySevenZipOpenByteForByte) {
  ASSERT_EQ(std::system("7z i >/dev/null 2>&1"), 0) << "7z is missing (scripts/setup installs p7zip-full)";
  // Covers an empty entry, sizes around a 16-byte cipher block and one that needs 50,000,000 / 16
  // = 3,125,000 blocks, so that a block counter has to carry beyond its second byte.
  const std::map<std::string, std::string> all = {
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"n19.bin", sample_bytes(19, 1)},
      {"n20.bin", sample_bytes(20, 2)},
      {"mib.bin", sample_bytes(1 << 20, 3)},
      {"big.bin", sample_bytes(50'000'000, 4)},
  };
  for (const auto& [n, data] : all) write_file(p("src/" + n), data);
  const std::map<std::string, std::string> small = {{"n19.bin", all.at("n19.bin")}, {"mib.bin", all.at("mib.bin")}};

  struct Case {
    std::string archive;
    std::string switches;  // 7z's, password included
    // Points at `all` or `small`, which both live longer than the table.
    const std::map<std::string, std::string>* files;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"aes128.zip", "-mem=AES128", &all, true},
      {"aes192.zip", "-mem=AES192", &all, true},
      {"aes256.zip", "-mem=AES256", &all, true},
      {"zipcrypto.zip", "-mem=ZipCrypto", &small, true},
      {"aes-stored.zip", "-mm=Copy -mem=AES256", &small, true},
      {"aes-xz.zip", "-mm=xz -mem=AES256", &small, true},
      {"aes-bzip2.zip", "-mm=BZip2 -mem=AES256", &small, true},
      {"xz.zip", "-mm=xz", &small, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string names;
    // The large file is held back here and added by a second 7z call, because the compression
    // level applies to a whole call.
    for (const auto& [n, _] : *c.files)
      if (n != "big.bin") names += " " + n;
    const std::string pass = c.encrypted ? " -p'" + kPass + "'" : "";
    const std::string add = "cd '" + p("src") + "' && 7z a -tzip " + c.switches + pass + " '" + p(c.archive) + "'";
    ASSERT_EQ(std::system((add + " -mx=1" + names + " >/dev/null").c_str()), 0);
    // The large entry is stored: its size tests the cipher's counter, not the compressor.
    if (c.files->contains("big.bin")) {
      ASSERT_EQ(std::system((add + " -mx=0 big.bin >/dev/null").c_str()), 0);
    }
    const std::string stem = c.archive.substr(0, c.archive.size() - 4);
    // The key is passed for xz.zip as well, although nothing in that archive is encrypted; it must
    // do no harm there.
    EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p(c.archive)}, {"key", kPass}}), p(stem));
    expect_tree(p(stem), *c.files);
    if (!c.encrypted) {
      EXPECT_EQ(h.ok("decompress", {{"path", p(c.archive)}, {"destDir", p("plain-" + stem)}}), p("plain-" + stem));
      expect_tree(p("plain-" + stem), *c.files);
    }
    // A case may leave about 51 MB of output, so it is cleared before the next one starts.
    fs::remove_all(p(stem));
  }

  // An archive holding plain and encrypted entries: the plain ones need no password.
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && 7z a -tzip -mem=AES256 -p'" + kPass + "' '" + p("mixed.zip") +
                         "' n20.bin >/dev/null && 7z a -tzip '" + p("mixed.zip") + "' one.bin >/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("mixed.zip")}, {"key", kPass}}), p("mixed"));
  expect_tree(p("mixed"), {{"n20.bin", all.at("n20.bin")}, {"one.bin", "x"}});
  // Without a password the encrypted entry cannot be opened, and it is named.
  std::string e = h.err("decompress", {{"path", p("mixed.zip")}, {"destDir", p("mixed-plain")}});
  // The error names n20.bin, the encrypted entry, and not one.bin, which would have opened.
  EXPECT_EQ(e, "Parse error: n20.bin: No password provided");

  // Zstandard entries, which 7z does not write, through the builder of the text tests.
  write_file(p("zstd.zip"), fx::build_zip({{"z/mib.bin", all.at("mib.bin"), fx::ZipMethod::Zstd},
                                           {"z/one.bin", "x", fx::ZipMethod::Zstd},
                                           {"xz.bin", all.at("n19.bin"), fx::ZipMethod::Xz}}));
  EXPECT_EQ(h.ok("decompress", {{"path", p("zstd.zip")}, {"destDir", p("zstd")}}), p("zstd"));
  // The folder "z" has no entry of its own in the archive and is made for its files; its empty
  // data here is not compared.
  expect_tree(p("zstd"), {{"z", ""}, {"z/mib.bin", all.at("mib.bin")}, {"z/one.bin", "x"}, {"xz.bin", all.at("n19.bin")}});

  // A wrong password, and one flipped byte of encrypted data, leave nothing behind.
  for (const std::string method : {"AES128", "AES256", "ZipCrypto"}) {
    SCOPED_TRACE(method);
    const std::string archive = p("one-" + method + ".zip");
    ASSERT_EQ(std::system(("cd '" + p("src") + "' && 7z a -tzip -mx=1 -mem=" + method + " -p'" + kPass + "' '" +
                           archive + "' mib.bin >/dev/null")
                              .c_str()),
              0);
    const auto before = listing(dir.path());
    e = h.err("decrypt_zip", {{"archive", archive}, {"key", "Wrong-pass1"}});
    // Either wording is accepted, since it depends on random bytes in the archive whether the
    // quick check catches the wrong password.
    EXPECT_TRUE(refused_as_wrong_password(e)) << e;
    EXPECT_EQ(listing(dir.path()), before);
    // mib.bin is the only entry and fills nearly the whole file, so the middle byte is certain to
    // be part of its encrypted data.
    flip_byte(archive, fs::file_size(archive) / 2);
    e = h.err("decrypt_zip", {{"archive", archive}, {"key", kPass}});
    // The password is right this time, so the quick check passes and the damage is found by the
    // check on the data itself, for AES and ZipCrypto alike.
    EXPECT_TRUE(e.starts_with("IO error: mib.bin: the data does not match")) << e;
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST_F(Archives, OtherToolsRestorePlainModes) {
  write_file(p("Docs/a.txt"), "A");
  write_file(p("Docs/sub/b.txt"), "B");
  const std::string plain = h.ok("compress", {{"paths", {p("Docs")}}, {"dest", p("docs.zip")}});
  const std::string enc = h.ok("export_encrypted_zip", {{"paths", {p("Docs")}}, {"key", kPass}})[0];
  wait_for_finished(1);

  // Debian's unzip restores the stored modes as they are.
  ASSERT_EQ(std::system(("umask 022 && unzip -q '" + plain + "' -d '" + p("unzipped") + "'").c_str()), 0);
  EXPECT_EQ(fs::status(p("unzipped/a.txt")).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(p("unzipped/sub")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(p("unzipped/sub/b.txt")).permissions(), fs::perms(0644));
  // It cannot decrypt AES; its listing shows the modes stored, and 7z restores them.
  const std::string modes = run("unzip -Z '" + enc + "' | awk '/Docs/ {print $1, $NF}' | sort -k2");
  EXPECT_EQ(modes, "drwxr-xr-x Docs/\n-rw-r--r-- Docs/a.txt\ndrwxr-xr-x Docs/sub/\n-rw-r--r-- Docs/sub/b.txt\n");
  ASSERT_EQ(std::system(("umask 022 && 7z x -p'" + kPass + "' -o'" + p("7z") + "' '" + enc + "' >/dev/null").c_str()), 0);
  EXPECT_EQ(fs::status(p("7z/Docs/a.txt")).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(p("7z/Docs/sub")).permissions(), fs::perms(0755));
}

TEST_F(Archives, HostileLayoutsAndNames) {
  // Forty central records over one local header, all sharing its 4 MiB of zeros: a few
  // kilobytes that would write 160 MiB.
  {
    const std::string one = fx::build_zip({{"z0", std::string(4 << 20, '\0')}});
    // A central directory record is 46 fixed bytes plus the name, here the two characters of "z0",
    // and the end record is 22 bytes. Counting back from the end of the file finds the directory;
    // this relies on there being no extra fields and no comment.
    const std::size_t record = 46 + 2, cd = one.size() - 22 - record;
    std::string bomb = one.substr(0, cd);
    for (int i = 0; i < 40; ++i) {
      std::string rec = one.substr(cd, record);
      // The name starts at offset 46 of the record. i = 0 gives "Aa", 1 gives "Ab" and 26 gives
      // "Ba", so all forty names differ while the records keep pointing at the same local header.
      rec[46] = static_cast<char>('A' + i / 26);
      rec[47] = static_cast<char>('a' + i % 26);
      bomb += rec;
    }
    std::string end = one.substr(one.size() - 22);
    // Offsets 8 and 10 hold the number of entries on this disk and in total, low byte first; 40
    // fits into that byte.
    end[8] = end[10] = 40;
    // The directory's size, 40 * 48 = 1920 or 0x780, goes in as 0x80 and then 0x07. Its start
    // offset needs no change because the directory still begins at the same place.
    end[12] = static_cast<char>((40 * record) & 0xFF);
    end[13] = static_cast<char>((40 * record) >> 8);
    write_file(p("bomb.zip"), bomb + end);
  }
  ASSERT_LT(fs::file_size(p("bomb.zip")), 64u << 10);
  // Debian's unzip rejects this archive as well.
  EXPECT_NE(std::system(("unzip -tqq '" + p("bomb.zip") + "' >/dev/null 2>&1").c_str()), 0);
  std::string e = h.err("decompress", {{"path", p("bomb.zip")}, {"destDir", p("bomb")}});
  // The overlap is found from the directory before any data is written, so the first two names are
  // reported and the byte cap plays no part.
  EXPECT_TRUE(e.starts_with("Parse error: overlapping entries: \"Aa\" and \"Ab\" share their data")) << e;
  EXPECT_FALSE(fs::exists(p("bomb")));
  e = h.err("decrypt_zip", {{"archive", p("bomb.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: overlapping entries")) << e;
  EXPECT_TRUE(fs::is_empty(p("bomb")));

  // A name holding NUL is left out; entries of one name all come out, the later ones counted.
  write_file(p("names.zip"), fx::build_zip({{std::string("evil\0.txt", 9), "hidden"},
                                            {"d.txt", "one"},
                                            {"d.txt", "two"},
                                            {"sub/d.txt", "deep"},
                                            {"d.txt", "three"}}));
  EXPECT_EQ(h.ok("decompress", {{"path", p("names.zip")}, {"destDir", p("names")}}), p("names"));
  // When extracting, the counter follows the whole name, "d.txt (1)", and not the stem. It is
  // counted per full path, so sub/d.txt keeps its name.
  expect_tree(p("names"), {{"d.txt", "one"}, {"d.txt (1)", "two"}, {"d.txt (2)", "three"}, {"sub", ""}, {"sub/d.txt", "deep"}});
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("names.zip")}, {"key", kPass}}), p("names (1)"));
  EXPECT_EQ(read_file(p("names (1)/d.txt (2)")), "three");

  // A method nothing here reads fails naming the entry and the method, and leaves nothing.
  write_file(p("src/a.txt"), sample_bytes(5000, 7));
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && 7z a -tzip -mm=Deflate64 '" + p("d64.zip") + "' a.txt >/dev/null").c_str()), 0);
  // The only entry cannot be read, so nothing could be extracted and the call fails outright; an
  // archive with other, readable entries is handled differently, as the next test shows.
  EXPECT_EQ(h.err("decompress", {{"path", p("d64.zip")}, {"destDir", p("d64")}}),
            "IO error: a.txt: compression method 9 (Deflate64) is not supported");
  EXPECT_FALSE(fs::exists(p("d64")));
}

TEST_F(Archives, LzmaEntriesOpenAndAnUnreadableMethodKeepsTheRest) {
  const std::string body = sample_bytes(200000, 3);
  write_file(p("src/a.txt"), body);
  write_file(p("src/b.txt"), "bee");
  // 7-Zip writes LZMA without an end marker, Python's zipfile with one.
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && 7z a -tzip -mm=LZMA '" + p("7z.zip") + "' a.txt b.txt >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && /usr/bin/python3 -c \"import zipfile,sys\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA) as z:\n"
                         "  z.write('a.txt'); z.write('b.txt')\" '" + p("py.zip") + "'").c_str()), 0);
  for (const std::string archive : {"7z.zip", "py.zip"}) {
    SCOPED_TRACE(archive);
    const std::string out = h.ok("decompress", {{"path", p(archive)}, {"destDir", p("out-" + archive)}});
    EXPECT_EQ(read_file(fs::path(out) / "a.txt"), body);
    EXPECT_EQ(read_file(fs::path(out) / "b.txt"), "bee");
  }
  // A damaged LZMA stream is refused, not placed.
  std::string damaged = read_file(p("py.zip"));
  // The first "a.txt" is the name in the first local header. Behind its 5 characters come 9 bytes
  // of LZMA header, four for version and size and five of properties, so this lands 100 bytes into
  // the compressed stream.
  const std::size_t at = damaged.find("a.txt") + 5 + 9 + 100;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
  write_file(p("damaged.zip"), damaged);
  EXPECT_TRUE(h.err("decompress", {{"path", p("damaged.zip")}, {"destDir", p("damaged")}}).starts_with("IO error: a.txt: "));
  EXPECT_FALSE(fs::exists(p("damaged/a.txt")));

  // Deflate64 has no reader here: its entry stays out, every other one is extracted, and the
  // reply names what was not.
  ASSERT_EQ(std::system(("cd '" + p("src") + "' && 7z a -tzip -mm=Deflate64 '" + p("mixed.zip") + "' a.txt >/dev/null && " +
                         "7z a -tzip -mm=Deflate '" + p("mixed.zip") + "' b.txt >/dev/null").c_str()), 0);
  // As with compress, a partial result is reported as an error, while the folder and the entries
  // that could be read stay in place.
  EXPECT_EQ(h.err("decompress", {{"path", p("mixed.zip")}, {"destDir", p("mixed")}}),
            "Extracted into " + p("mixed") + " except: a.txt: compression method 9 (Deflate64) is not supported");
  EXPECT_EQ(listing(p("mixed")), (std::set<std::string>{"b.txt"}));
  EXPECT_EQ(read_file(p("mixed/b.txt")), "bee");
}

TEST_F(Archives, EntriesThatFailTheirChecksAreNeverPlaced) {
  const std::string body = sample_bytes(300000, 9);
  struct Case {
    const char* what;
    fx::ZipEntry entry;
  };
  // Each row spoils one thing in an otherwise valid entry: the recorded CRC, the recorded size
  // (1000 or 400000 for 300000 real bytes) or the compressed stream. Together they show that the
  // checks do not depend on the compression method.
  const Case cases[] = {
      {"deflate, wrong CRC", {"x.bin", body, fx::ZipMethod::Deflate, false, 0x1234u}},
      {"zstd, wrong CRC", {"x.bin", body, fx::ZipMethod::Zstd, false, 0x1234u}},
      {"xz, size too small", {"x.bin", body, fx::ZipMethod::Xz, false, {}, 1000u}},
      {"bzip2, size too large", {"x.bin", body, fx::ZipMethod::Bzip2, false, {}, 400000u}},
      {"zstd, damaged stream", {"x.bin", body, fx::ZipMethod::Zstd, false, {}, {}, true}},
      {"stored, wrong CRC", {"x.bin", body, fx::ZipMethod::Store, false, 0x1234u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p("bad.zip"), fx::build_zip({{"first.txt", "fine"}, c.entry}));
    std::string e = h.err("decompress", {{"path", p("bad.zip")}, {"destDir", p("out")}});
    EXPECT_TRUE(e.starts_with("IO error: x.bin: ")) << e;
    // What came before stays; the damaged entry leaves nothing, not even a temporary file.
    expect_tree(p("out"), {{"first.txt", "fine"}});
    // Frees the name for the next case, which would otherwise extract into "out (1)" while the old
    // folder was being compared.
    fs::remove_all(p("out"));
  }
}

// Extraction in a mount namespace whose /proc is an empty file system: nothing may depend on
// /proc/self/fd.
TEST_F(Archives, ExtractionNeedsNoProc) {
  // Both archives are made before the fork, so the child has nothing to do but extract.
  make_zip(p("plain.zip"), {{"a/b.txt", "plain"}});
  make_zip(p("locked.zip"), {{"a/c.txt", "locked"}}, kPass.c_str());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A child process is used because the namespace change and the mount must not affect the other
  // tests. It also has a single thread, which creating a user namespace requires.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // A failed expectation in the child would be lost with its memory, so its messages go through
    // the pipe to the parent.
    auto say = [&](const std::string& s) {
      ssize_t w = ::write(pipefd[1], s.data(), s.size());
      (void)w;
    };
    // A mount namespace alone needs privileges; if it is refused, a new user namespace is tried,
    // which grants them inside itself.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      say("skip");
      ::_exit(0);
    }
    // Mounts may be shared between namespaces, so they are made private first; otherwise the empty
    // file system could also cover /proc outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      say("skip");
      ::_exit(0);
    }
    // Exit code 3 tells a setup that did not hide /proc apart from a failed extraction, which
    // exits with 1.
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(3);
    auto a = qv::files::decompress_archive(p("plain.zip"), p("plain"));
    auto b = qv::files::extract_encrypted_zip(p("locked.zip"), kPass);
    if (!a) say(qv::core::app_error_to_string(a.error()));
    if (!b) say(qv::core::app_error_to_string(b.error()));
    ::_exit(a && b ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string said;
  char buf[512];
  // Reading ends when the child exits, as the parent has closed its own copy of the write end.
  // Waiting only afterwards means that the child cannot get stuck on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (said == "skip") GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // The child's namespace covers mounts alone, so the files it extracted are visible here.
  EXPECT_EQ(read_file(p("plain/a/b.txt")), "plain");
  EXPECT_EQ(read_file(p("locked/a/c.txt")), "locked");
}

TEST_F(Archives, ExportOfTheRootAloneReservesNothing) {
  const fs::path cwd = fs::current_path();
  // "/" has no parent folder to put the archive in, so the path is relative to the working
  // directory. Moving into the test's own folder makes a stray archive show up in the check below.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  json reply = h.ok("export_encrypted_zip", {{"paths", {"/"}}, {"key", kPass}});
  auto events = wait_for_finished(1);
  ASSERT_EQ(events.size(), 1u);
  // The root has no file name to store an entry under. The event carries no "name", unlike that of
  // a successful export.
  EXPECT_EQ(events[0], (json{{"error", "invalid path"}, {"finished", true}, {"ok", false}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(std::regex_match(std::string(reply[0]), std::regex(R"(\./archive-\d{8}-\d{6}\.zip)"))) << reply;
  // The working directory belongs to the whole process, and later tests would inherit this one.
  fs::current_path(cwd);
}

}  // namespace
