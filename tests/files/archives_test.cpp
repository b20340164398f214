#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "files/archives.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

const std::string kPass = "Secret-pass1";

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
  for (const auto& it : items) {
    zip_int64_t idx;
    if (it.name.ends_with('/')) {
      idx = zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
      idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
      if (password) zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(za);
  }
  ASSERT_EQ(zip_close(za), 0);
}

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
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntryInfo e{st.name, {}, st.encryption_method};
    if (!e.name.ends_with('/')) {
      zip_file_t* f = zip_fopen_index_encrypted(za, static_cast<zip_uint64_t>(i), 0, password);
      EXPECT_NE(f, nullptr) << e.name;
      if (f) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << e.name;
        zip_fclose(f);
      }
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

std::vector<std::string> names_of(const std::vector<ZipEntryInfo>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.name);
  return n;
}

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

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
    out[rel] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

class Archives : public qv::test::CommandTest {
 protected:

  void TearDown() override { qv::files::set_extract_byte_cap(std::nullopt); }

  // The events of exports until `count` of them have finished.
  std::vector<json> wait_for_finished(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      auto events = h.events.payloads("enc-zip-progress");
      std::size_t finished = 0;
      for (const auto& e : events) finished += e.contains("finished");
      if (finished >= count) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "export did not finish";
    return h.events.payloads("enc-zip-progress");
  }
};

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
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.back(), "note.txt");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end() - 1),
            (std::set<std::string>{"a.jpg", "2024/", "2024/b.jpg", "empty/"}));
  auto dir_at = std::find(names.begin(), names.end(), "2024/");
  EXPECT_EQ(*(dir_at + 1), "2024/b.jpg");
  for (const auto& e : entries) EXPECT_EQ(e.encryption, ZIP_EM_NONE);

  // Debian's unzip and Python's zipfile read the same archive; entry times are local times.
  EXPECT_EQ(run("unzip -p '" + p("out/pack.zip") + "' 2024/b.jpg | wc -c"), "200000\n");
  EXPECT_EQ(run("/usr/bin/python3 -c \"import sys,time,zipfile\n"
                "z=zipfile.ZipFile(sys.argv[1]); now=time.time()\n"
                "ok=all(abs(time.mktime(i.date_time+(0,0,-1))-now)<120 for i in z.infolist())\n"
                "print(z.testzip() is None and ok)\" '" +
                p("out/pack.zip") + "'"),
            "True\n");

  // An existing archive is never replaced: the new one takes the counter.
  EXPECT_EQ(h.ok("compress", args), p("out/pack.zip (1)"));
  EXPECT_EQ(names_of(read_zip(p("out/pack.zip (1)"))), names);
  EXPECT_EQ(listing(p("out")), (std::set<std::string>{"pack.zip", "pack.zip (1)"}));
}

TEST_F(Archives, CompressEdgeSelections) {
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
  fs::create_directory_symlink(p("tree"), p("tree/sub/loop"));
  fs::create_directory_symlink(p("elsewhere"), p("tree/ext"));
  EXPECT_EQ(h.ok("compress", {{"paths", {p("bare"), p("tree")}}, {"dest", p("t.zip")}}), p("t.zip"));
  auto names = names_of(read_zip(p("t.zip")));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"sub/", "sub/x.txt", "ext/", "ext/e.txt"}));
}

TEST_F(Archives, CompressFailuresLeaveNoArchive) {
  write_file(p("one/readme.txt"), "1");
  write_file(p("two/readme.txt"), "2");
  write_file(p("fifo/ok.txt"), "ok");
  ASSERT_EQ(::mkfifo(p("fifo/pipe").c_str(), 0600), 0);
  write_file(p("dangling/ok.txt"), "ok");
  fs::create_symlink(p("nowhere"), p("dangling/link"));
  struct Case {
    std::string folder;
    std::string second;
    std::string error_start;
  };
  std::vector<Case> cases{
      {"one", "two", "IO error: File already exists"},
      {"fifo", "", "IO error: not a regular file: " + p("fifo/pipe")},
      {"dangling", "", "IO error: No such file or directory"},
  };
  // A selected file that cannot be read fails the whole archive (root reads it anyway).
  if (::geteuid() != 0) {
    write_file(p("locked.txt"), "locked");
    fs::permissions(p("locked.txt"), fs::perms::none);
    cases.push_back({"locked.txt", "", "IO error: Permission denied"});
  }
  for (const Case& c : cases) {
    json paths = {p(c.folder)};
    if (!c.second.empty()) paths.push_back(p(c.second));
    fs::create_directories(p("out"));
    std::string e = h.err("compress", {{"paths", paths}, {"dest", p("out/x.zip")}});
    EXPECT_TRUE(e.starts_with(c.error_start)) << c.folder << ": " << e;
    EXPECT_TRUE(fs::is_empty(p("out"))) << c.folder;
  }
}

TEST_F(Archives, DecompressKeepsEveryEntryInsideANewFolder) {
  fs::create_directories(p("outside"));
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
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"outside", "evil.zip", "dest", "dest (1)"}));

  // An archive written by Debian's zip; missing parents of the destination are created.
  write_file(p("src/folder/f.txt"), "from zip");
  run("cd '" + p("src") + "' && zip -qr ../tool.zip folder");
  EXPECT_EQ(h.ok("decompress", {{"path", p("tool.zip")}, {"destDir", p("new/deeper/tool")}}), p("new/deeper/tool"));
  EXPECT_EQ(read_file(p("new/deeper/tool/folder/f.txt")), "from zip");
}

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
            "Parse error: No password provided");

  // A link stored in an archive comes out as a plain file holding its target text, so an
  // entry below it cannot pass through it.
  fs::create_directories(p("outside"));
  {
    make_zip(p("link.zip"), {{"lnk", p("outside")}, {"lnk/x.txt", "X"}});
    int err = 0;
    zip_t* za = zip_open(p("link.zip").c_str(), 0, &err);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_file_set_external_attributes(za, 0, 0, ZIP_OPSYS_UNIX, 0120777u << 16), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  EXPECT_EQ(run("unzip -Z -l '" + p("link.zip") + "' lnk | head -c 1"), "l");
  e = h.err("decompress", {{"path", p("link.zip")}, {"destDir", p("d5")}});
  EXPECT_TRUE(e.starts_with("IO error: Not a directory")) << e;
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
  ASSERT_LT(fs::file_size(p("bomb.zip")), 64u << 10);
  qv::files::set_extract_byte_cap(1 << 20);
  std::string e = h.err("decompress", {{"path", p("bomb.zip")}, {"destDir", p("out")}});
  EXPECT_TRUE(e.starts_with("IO error: the archive expands to more than 1048576 bytes")) << e;
  EXPECT_FALSE(fs::exists(p("out")));
  e = h.err("decrypt_zip", {{"archive", p("ebomb.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: the archive expands")) << e;
  EXPECT_FALSE(fs::exists(p("ebomb")));

  // A destination that existed before is never removed: only the folder this call made.
  fs::create_directories(p("kept"));
  h.err("decompress", {{"path", p("bomb.zip")}, {"destDir", p("kept")}});
  EXPECT_TRUE(fs::exists(p("kept")));
  EXPECT_FALSE(fs::exists(p("kept (1)")));
}

TEST_F(Archives, PasswordRule) {
  struct Case {
    std::string key;
    std::optional<std::string> code;
  };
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
  EXPECT_EQ(h.err("export_encrypted_zip", {{"paths", json::array()}, {"key", kPass}}), "No files selected");
  EXPECT_EQ(h.err("export_encrypted_zip", {{"paths", {p("gone")}}, {"key", kPass}}), "No files selected");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Archives, EncryptedExportRoundTrip) {
  for (int i = 0; i < 45; ++i) write_file(p("work/Photos/" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i));
  fs::create_directories(p("elsewhere/inner"));
  fs::create_directory_symlink(p("elsewhere"), p("work/Photos/linked-folder"));
  write_file(p("work/top.txt"), "top file");

  const json selection = {p("work/gone"), p("work/Photos"), p("work/top.txt")};
  json reply = h.ok("export_encrypted_zip", {{"paths", selection}, {"key", kPass}});
  ASSERT_TRUE(reply.is_array() && reply.size() == 1);
  const std::string archive = reply[0];
  EXPECT_TRUE(std::regex_match(archive, std::regex(p("work") + R"(/archive-\d{8}-\d{6}\.zip)"))) << archive;
  auto events = wait_for_finished(1);
  const std::string name = fs::path(archive).filename().string();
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
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].encryption, ZIP_EM_AES_256) << entries[i].name;

  // Decryption gives back the same tree, in a folder named after the archive.
  const std::string out = h.ok("decrypt_zip", {{"archive", archive}, {"key", kPass}});
  EXPECT_EQ(out, archive.substr(0, archive.size() - 4));
  auto got = tree(out);
  EXPECT_EQ(got.size(), 47u);
  EXPECT_EQ(got["Photos/44.jpg"], "photo 44");
  EXPECT_EQ(got["top.txt"], "top file");
  EXPECT_FALSE(got.contains("Photos/linked-folder"));
}

TEST_F(Archives, ExportsNeverShareOrDeleteAnArchive) {
  write_file(p("a.txt"), "A");
  // Two exports in the same second get their own archives.
  std::string first = h.ok("export_encrypted_zip", {{"paths", {p("a.txt")}}, {"key", kPass}})[0];
  std::string second = h.ok("export_encrypted_zip", {{"paths", {p("a.txt")}}, {"key", kPass}})[0];
  EXPECT_NE(first, second);
  auto events = wait_for_finished(2);
  EXPECT_EQ(read_zip(first, kPass.c_str()).at(0).data, "A");
  EXPECT_EQ(read_zip(second, kPass.c_str()).at(0).data, "A");

  // A failing export removes only its own archive; a FIFO fails it instead of hanging it.
  write_file(p("bad/ok.txt"), "ok");
  ASSERT_EQ(::mkfifo(p("bad/pipe").c_str(), 0600), 0);
  h.events.clear();
  std::string failed = h.ok("export_encrypted_zip", {{"paths", {p("bad")}}, {"key", kPass}})[0];
  events = wait_for_finished(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_EQ(events.back()["error"], "IO error: not a regular file: " + p("bad/pipe"));
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  for (const auto& n : listing(dir.path())) EXPECT_FALSE(n.find(".zip.") != std::string::npos) << n;
}

TEST_F(Archives, DecryptChoosesAFreshFolderAndKeepsNothingUnchecked) {
  make_zip(p("Report.zip"), {{"r.txt", "report"}}, kPass.c_str());
  fs::create_directories(p("Report"));
  write_file(p("Report (1)"), "a file takes the name too");
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("Report.zip")}, {"key", kPass}}), p("Report (2)"));
  EXPECT_EQ(read_file(p("Report (2)/r.txt")), "report");

  auto before = listing(dir.path());
  EXPECT_EQ(h.err("decrypt_zip", {{"archive", p("Report.zip")}, {"key", "Wrong-pass1"}}), "wrong_password");
  EXPECT_EQ(listing(dir.path()), before);

  // Unencrypted entries need no password; an archive without extension gets " (1)".
  make_zip(p("plain"), {{"p.txt", "plain"}});
  EXPECT_EQ(h.ok("decrypt_zip", {{"archive", p("plain")}, {"key", "anything"}}), p("plain (1)"));
  EXPECT_EQ(read_file(p("plain (1)/p.txt")), "plain");

  write_file(p("junk.zip"), "junk");
  std::string e = h.err("decrypt_zip", {{"archive", p("junk.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: ")) << e;
  EXPECT_TRUE(fs::is_empty(p("junk")));

  // Data that fails authentication never appears under its name, not even in part.
  const std::string body(4000, 'Q');
  make_zip(p("tampered.zip"), {{"first.txt", "intact"}, {"t.txt", body}}, kPass.c_str(), true);
  {
    std::fstream f(p("tampered.zip"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1000 - 200, std::ios::end);  // inside the second entry's encrypted data
    f.put('\x5a');
  }
  e = h.err("decrypt_zip", {{"archive", p("tampered.zip")}, {"key", kPass}});
  EXPECT_TRUE(e.starts_with("IO error: ")) << e;
  EXPECT_EQ(listing(p("tampered")), (std::set<std::string>{"first.txt"}));
}

}  // namespace
