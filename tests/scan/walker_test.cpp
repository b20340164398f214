// The walker and the walk rules: depth, order, links, the handle limit, pruning and roots.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <filesystem>
#include <set>

#include "scan/testing.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::scan::Walker;
using qv::scan::WalkOptions;

namespace {

struct Seen {
  std::string rel;
  std::size_t depth;
  qv::scan::EntryType type;
};

// Runs the walker to its end and collects what it yields. Error steps are dropped, so a root that
// cannot be read shows up as an empty or shorter list rather than a failure. `max_handles` is only
// ever raised, so the caller must set it to a starting value first.
std::vector<Seen> walk(const fs::path& root, WalkOptions opt = {}, std::size_t* max_handles = nullptr) {
  std::vector<Seen> out;
  Walker w(root.string(), std::move(opt));
  for (;;) {
    auto s = w.next();
    // Sampled after each step, errors and the end included, so the peak covers the moments between
    // any two entries.
    if (max_handles) *max_handles = std::max(*max_handles, w.open_handles());
    if (s == Walker::Step::End) break;
    if (s == Walker::Step::Error) continue;
    std::string p(w.entry().path());
    // Cuts off the root and the slash after it: with root "/tmp/t", "/tmp/t/a/b" becomes "a/b",
    // and the root itself becomes "". The root must be passed without a trailing slash, or the
    // first character of each name would be cut off too.
    out.push_back({p.size() > root.string().size() ? p.substr(root.string().size() + 1) : "", w.entry().depth(),
                   w.entry().type()});
  }
  return out;
}

std::set<std::string> rels(const std::vector<Seen>& v) {
  std::set<std::string> s;
  for (const auto& e : v) s.insert(e.rel);
  return s;
}

}  // namespace

// The root counts as depth 0, so a limit of 1 yields its direct children, and the folder "a" is
// listed there without being opened up. No limit is written as nullopt.
TEST(Walker, DepthLimitsAndFolderBeforeItsContents) {
  qv::test::TempDir t;
  qv::test::write_file(t / "a/b/c/deep.txt", "x");
  qv::test::write_file(t / "top.txt", "x");

  struct Case {
    std::optional<std::size_t> depth;
    std::set<std::string> expected;
  } cases[] = {
      {0, {""}},
      {1, {"", "a", "top.txt"}},
      {2, {"", "a", "top.txt", "a/b"}},
      {std::nullopt, {"", "a", "top.txt", "a/b", "a/b/c", "a/b/c/deep.txt"}},
  };
  for (const auto& c : cases) {
    WalkOptions o;
    o.max_depth = c.depth;
    auto seen = walk(t.path(), o);
    // The 99 only labels the case without a limit in a failure message.
    EXPECT_EQ(rels(seen), c.expected) << (c.depth ? *c.depth : 99);
    // Preorder: each entry's parent came before it.
    std::set<std::string> before;
    for (const auto& e : seen) {
      // The parent of "a/b" is "a" and the parent of "a" is "", which is how the root is recorded,
      // so this also demands that the root comes first.
      auto parent = fs::path(e.rel).parent_path().string();
      if (!e.rel.empty()) {
        EXPECT_TRUE(before.count(parent)) << e.rel;
      }
      before.insert(e.rel);
    }
  }
}

// A link met during the walk is reported with type Link and nothing below it appears, which is
// also what keeps the cycle finite. A link given as the root is resolved instead and reported as a
// folder.
TEST(Walker, LinksAreYieldedNotEnteredButALinkedRootIsWalked) {
  qv::test::TempDir t;
  qv::test::write_file(t / "real/inside.txt", "x");
  qv::test::write_file(t / "tree/f.txt", "x");
  fs::create_directory_symlink(t / "real", t / "tree/link");
  fs::create_symlink(t / "tree", t / "tree/loop");  // a cycle that must not make the walk loop

  auto seen = walk(t / "tree");
  EXPECT_EQ(rels(seen), (std::set<std::string>{"", "link", "loop", "f.txt"}));
  for (const auto& e : seen)
    if (e.rel == "link" || e.rel == "loop") {
      EXPECT_EQ(e.type, qv::scan::EntryType::Link);
    }

  fs::create_directory_symlink(t / "real", t / "rootlink");
  auto via_link = walk(t / "rootlink");
  EXPECT_EQ(rels(via_link), (std::set<std::string>{"", "inside.txt"}));
  EXPECT_EQ(via_link[0].type, qv::scan::EntryType::Dir);
}

// Builds 25 nested folders below the root with three files beside each next folder, so the walker
// has to come back to half-read folders at many levels after going down. With the root that makes
// 1 + 75 + 25 = 101 entries.
TEST(Walker, DeepTreeStaysWithinTenHandlesAndMissesNothing) {
  qv::test::TempDir t;
  fs::path p = t.path();
  std::set<std::string> expected{""};
  std::string rel;
  for (int d = 0; d < 25; ++d) {
    for (int k = 0; k < 3; ++k) {
      std::string f = rel + (rel.empty() ? "" : "/") + "f" + std::to_string(k);
      qv::test::write_file(t / f, "x");
      expected.insert(f);
    }
    rel += (rel.empty() ? "" : "/") + std::string("d") + std::to_string(d);
    fs::create_directories(t / rel);
    expected.insert(rel);
  }
  std::size_t max_handles = 0;
  auto seen = walk(t.path(), {}, &max_handles);
  EXPECT_EQ(rels(seen), expected);
  // The set comparison above would hide an entry yielded twice; the plain count does not.
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_LE(max_handles, qv::scan::kMaxOpenDirs);
}

TEST(Walker, SpecialFilesAndMissingRootsNeverBlockOrFail) {
  qv::test::TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);
  auto seen = walk(t.path());
  // The root and the FIFO. The root comes first, so index 1 below is the FIFO.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].type, qv::scan::EntryType::Other);

  Walker w((t / "missing").string(), {});
  // A missing root gives exactly one error step and then the end, with no entry in between.
  EXPECT_EQ(w.next(), Walker::Step::Error);
  EXPECT_EQ(w.next(), Walker::Step::End);
}

TEST(Walker, UnreadableFolderIsAnErrorItemAndTheWalkGoesOn) {
  qv::test::TempDir t;
  qv::test::write_file(t / "locked/secret.txt", "x");
  qv::test::write_file(t / "open/ok.txt", "x");
  // The walk runs as another user, who must be able to pass through the temporary folder and read
  // "open"; only "locked" should stand in the way.
  for (auto d : {t.path(), t / "open"}) fs::permissions(d, fs::perms::all);
  fs::permissions(t / "open/ok.txt", fs::perms::all);
  // Taken away last, because the file inside had to be created first.
  fs::permissions(t / "locked", fs::perms::none);
  // Walked as an ordinary user: permissions do not bind root.
  std::string out = qv::test::as_unprivileged([&] {
    int errors = 0;
    std::string seen;
    Walker w(t.path().string(), {});
    for (auto s = w.next(); s != Walker::Step::End; s = w.next()) {
      if (s == Walker::Step::Error) ++errors;
      else seen += " " + std::string(w.entry().name());
    }
    // The findings come back as one line of text, such as "1 error, <root name> locked open
    // ok.txt", with a space before each name. That space lets the check below look for " ok.txt"
    // as the start of a name.
    return std::to_string(errors) + " error," + seen;
  });
  EXPECT_NE(out.find("1 error,"), std::string::npos) << out;
  EXPECT_NE(out.find(" ok.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret.txt"), std::string::npos) << out;
}

// The root is itself called node_modules and is still walked, while the same name further down is
// pruned, so the name rule does not apply to the folder the user asked for. Pruned folders are not
// yielded at all, unlike links and pseudo file systems, which appear but are not entered.
TEST(Walker, EntryFilterPrunesDependencyHiddenAndBundleFolders) {
  qv::test::TempDir t;
  for (const char* f : {"node_modules/pkg/a.js", "node_modules/nested/node_modules/x.js", "node_modules/.env",
                        "node_modules/build", "node_modules/Program Files (x86)/p.txt",
                        "node_modules/program files/q.txt", "node_modules/Tool.APP/r.txt", "node_modules/Node_Modules/s.txt"})
    qv::test::write_file(t / f, "x");
  // The link is expected as "dist" alone: it passes the filter but its target's a.js must not show
  // up a second time below it.
  fs::create_directory_symlink(t / "node_modules/pkg", t / "node_modules/dist");
  qv::test::write_file(t / ".cache/c.txt", "x");

  WalkOptions o;
  o.filter = qv::scan::scan_entry_filter;
  EXPECT_EQ(rels(walk(t / "node_modules", o)),
            (std::set<std::string>{"", "pkg", "pkg/a.js", "nested", "build", "program files", "program files/q.txt",
                                   "Node_Modules", "Node_Modules/s.txt", "dist"}));
  // Being hidden does count for the root: a walk started at a dot folder yields nothing, not even
  // the root entry.
  EXPECT_TRUE(walk(t / ".cache", o).empty());
}

TEST(WalkRules, SkippedNamesAndHiddenPaths) {
  // Whole names are compared with their case, so "Node_Modules" and "program files" pass, while
  // bundle endings match in any case, as "x.App" and "Foo.FRAMEWORK" show. The ending needs its
  // dot, which is why plain "app" is not skipped. The Greek name checks that text outside ASCII
  // before the ending does no harm.
  struct Skip {
    const char* name;
    bool skipped;
  } skips[] = {{"node_modules", true}, {"Node_Modules", false}, {"x.App", true},      {"MyTool.AppEx", true},
               {"app", false},         {".git", true},          {"Proc", true},       {"Foo.FRAMEWORK", true},
               {"program files", false}, {"ΣΑΣ.APP", true},     {"Program Files (x86)", true}};
  for (const auto& s : skips) EXPECT_EQ(qv::scan::is_skipped_dir_name(s.name), s.skipped) << s.name;

  // A part that begins with a dot hides the path wherever it stands, but a dot inside a name, as
  // in "b.c", does not. A lone "." is ignored in the middle of a path yet counts at its start, so
  // "/a/./b" is visible and "./a" is hidden.
  struct Hidden {
    const char* path;
    bool hidden;
  } hiddens[] = {{"/home/me/.config/x.txt", true}, {"/home/me/docs/x.txt", false}, {"/srv/.hidden", true},
                 {"/a/./b", false},                {"./a", true},                  {"../a", true},
                 {"a/b.c/d", false},               {"/", false},                   {"//x//y", false}};
  for (const auto& h : hiddens) EXPECT_EQ(qv::scan::is_hidden_path(h.path), h.hidden) << h.path;

}

// Scope values are compared as they are, without trimming or folding case: "Machine" and "
// machine" behave like no scope at all and leave the given folder as the single root.
TEST(WalkRules, MachineScopeUsesTheVolumesOnlyWhenAskedExactly) {
  using VL = std::optional<std::vector<std::string>>;
  qv::scan::set_volume_lister([] { return VL{{"/v1", "/v2", "/v3"}}; });
  EXPECT_EQ(qv::scan::resolve_search_roots("/x", std::string("machine")).roots,
            (std::vector<std::string>{"/v1", "/v2", "/v3"}));
  EXPECT_TRUE(qv::scan::resolve_search_roots("/x", std::string("machine")).whole_machine);
  for (auto scope : {std::optional<std::string>("Machine"), std::optional<std::string>("cwd"),
                     std::optional<std::string>(" machine"), std::optional<std::string>()}) {
    auto r = qv::scan::resolve_search_roots("/x", scope);
    EXPECT_EQ(r.roots, std::vector<std::string>{"/x"});
    EXPECT_FALSE(r.whole_machine);
  }
  // The lister can report failure (nullopt) or succeed with an empty list. Both fall back to the
  // given folder, so a search never ends up without a root.
  for (auto failing : {VL{}, VL{std::vector<std::string>{}}}) {
    qv::scan::set_volume_lister([failing] { return failing; });
    EXPECT_EQ(qv::scan::resolve_search_roots("/x", std::string("machine")).roots, std::vector<std::string>{"/x"});
  }
  // The lister is shared by the whole process. An empty function puts the real one back, and the
  // next test depends on that.
  qv::scan::set_volume_lister({});
}

TEST(WalkRules, TheRealVolumeListStartsAtTheRootAndHasNoPseudoFileSystems) {
  auto roots = qv::scan::resolve_search_roots("/x", std::string("machine")).roots;
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), "/");
  for (const auto& r : roots) {
    EXPECT_NE(r, "/proc");
    EXPECT_NE(r, "/sys");
    // The slash at the end keeps a volume whose name merely starts with the same letters, such as
    // "/system", from being rejected.
    EXPECT_FALSE(r.starts_with("/sys/")) << r;
  }
}

TEST(Walker, ARootNeverEntersAnotherRootOfTheSameScan) {
  qv::test::TempDir t;
  qv::test::write_file(t / "outer/a.txt", "x");
  qv::test::write_file(t / "outer/inner/b.txt", "x");
  WalkOptions o;
  // The other root is recognised by its file identity rather than by its path, so the folder must
  // exist before its id is taken.
  o.other_roots.push_back(*qv::scan::file_id_of((t / "outer/inner").string()));
  // The inner root is missing altogether, not just its contents: the walk that starts there yields
  // it, so reporting it here would give it twice.
  EXPECT_EQ(rels(walk(t / "outer", o)), (std::set<std::string>{"", "a.txt"}));
}

TEST(Walker, PseudoFileSystemsBelowTheRootAreYieldedButNotEntered) {
  std::error_code ec;
  if (!fs::exists("/proc/self", ec)) GTEST_SKIP() << "no proc file system mounted at /proc";
  WalkOptions opt;
  // Depth 2 is just enough to reach something like "/proc/self" if /proc were entered, and keeps
  // the walk of the real root short.
  opt.max_depth = 2;
  bool saw_proc = false;
  Walker w("/", std::move(opt));
  for (auto s = w.next(); s != Walker::Step::End; s = w.next()) {
    if (s == Walker::Step::Error) continue;
    std::string_view p = w.entry().path();
    if (p == "/proc") saw_proc = true;
    EXPECT_FALSE(p.starts_with("/proc/")) << p;
    EXPECT_FALSE(p.starts_with("/sys/")) << p;
  }
  EXPECT_TRUE(saw_proc);

  WalkOptions entering;
  entering.max_depth = 1;
  std::size_t below = 0;
  Walker w2("/proc", std::move(entering));  // a pseudo file system asked for as the root is walked
  // The root entry is counted as well, so more than one means that something below /proc was
  // reached.
  for (auto s = w2.next(); s != Walker::Step::End; s = w2.next()) below += s == Walker::Step::Entry ? 1 : 0;
  EXPECT_GT(below, 1u);
}

namespace {

// The paths of the files the Walker yields with these options.
std::set<std::string> walker_files(const std::string& root, const WalkOptions& opt) {
  std::set<std::string> out;
  Walker w(root, opt);
  // Links and FIFOs do not pass is_file(), so they are left out here and must not be visited by
  // the parallel walk either.
  for (auto s = w.next(); s != Walker::Step::End; s = w.next())
    if (s == Walker::Step::Entry && w.entry().is_file()) out.insert(std::string(w.entry().path()));
  return out;
}

// The table is read through a handle of its own, which is part of the count.
std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

}  // namespace

// Uses the single-threaded Walker as the reference: for each set of options the parallel walk must
// visit the same files, each once, while staying within the handle limit.
TEST(ParallelStatWalk, VisitsWhatTheWalkerYieldsWithinTheHandleLimit) {
  qv::test::TempDir t;
  const fs::path root = t / "root";
  // A chain deeper than the handle limit with files at every level, many small folders, one
  // folder large enough to be shared out between threads, links, a FIFO and another root.
  std::string rel;
  for (int d = 0; d < 30; ++d) {
    rel += "/d" + std::to_string(d);
    // The file at level d holds d bytes, so a file that is missed or given the wrong size changes
    // the byte total.
    qv::test::write_file(root.string() + rel + "/f.txt", std::string(static_cast<std::size_t>(d), 'x'));
  }
  for (int i = 0; i < 40; ++i) qv::test::write_file(root / ("w" + std::to_string(i)) / "s/g.bin", "yy");
  fs::create_directories(root / "big/sub");
  qv::test::write_file(root / "big/sub/in.txt", "1");
  for (int i = 0; i < 2600; ++i) qv::test::write_file(root / "big" / ("e" + std::to_string(i)), "");
  fs::create_directory_symlink(root / "d0", root / "dirlink");
  fs::create_symlink(root / "d0/f.txt", root / "filelink.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  qv::test::write_file(root / "other/o.txt", "o");

  WalkOptions other;
  other.other_roots.push_back(*qv::scan::file_id_of((root / "other").string()));
  WalkOptions shallow;
  shallow.max_depth = 3;
  WalkOptions none;
  none.max_depth = 0;
  const std::size_t baseline = open_fds();
  for (const auto& [label, opt, root_text] : std::vector<std::tuple<std::string, WalkOptions, std::string>>{
           {"whole tree", {}, root.string()},
           {"root with a trailing slash", {}, root.string() + "/"},
           {"another root inside", other, root.string()},
           {"depth 3", shallow, root.string()},
           {"depth 0", none, root.string()},
           {"a file as the root", {}, (root / "d0/f.txt").string()},
           {"a missing root", {}, (root / "missing").string()},
       }) {
    // The callback runs on several threads at once, so everything it collects is guarded by this
    // lock.
    std::mutex mu;
    std::set<std::string> seen;
    std::size_t visits = 0;
    std::size_t most_fds = 0;
    std::uint64_t bytes = 0;
    qv::scan::parallel_stat_walk(root_text, opt, [] { return false; },
                                 [&](std::string_view folder, std::string_view name, const struct stat& st) {
                                   std::lock_guard lock(mu);
                                   // One look at the table at a time: its own handle is the one extra.
                                   most_fds = std::max(most_fds, open_fds() - 1);
                                   // The folder comes with its slash, or empty, so that joining it
                                   // with the name needs no separator and gives the same path as
                                   // the Walker.
                                   EXPECT_TRUE(folder.empty() || folder.ends_with('/')) << folder;
                                   seen.insert(std::string(folder) + std::string(name));
                                   bytes += static_cast<std::uint64_t>(st.st_size);
                                   ++visits;
                                 });
    EXPECT_EQ(seen, walker_files(root_text, opt)) << label;
    EXPECT_EQ(visits, seen.size()) << label << ": a file was visited twice";
    EXPECT_LE(most_fds, baseline + qv::scan::kMaxOpenDirs) << label;
    if (label == "whole tree") {
      EXPECT_EQ(seen.size(), 30u + 40u + 1u + 2600u + 1u);
      // The chain holds 0 + 1 + ... + 29 = 435 bytes, the 40 small folders 80, and in.txt and
      // o.txt one each: 517. The 2600 files in "big" are empty.
      EXPECT_EQ(bytes, 29u * 30u / 2 + 40u * 2 + 1 + 1);
    }
  }

  // A stop asked for part-way visits nothing more.
  std::atomic<int> visits = 0;
  qv::scan::parallel_stat_walk(root.string(), {}, [&] { return visits.load() >= 5; },
                               [&](std::string_view, std::string_view, const struct stat&) { ++visits; });
  // Files already past the question on other threads may still be visited.
  EXPECT_LE(visits.load(), 5 + static_cast<int>(qv::scan::kMaxOpenDirs));
}

TEST(ParallelStatWalk, ReachesFilesBelowTheLongestPathTheKernelTakes) {
  qv::test::TempDir t;
  // 30 folders of 200-byte names: the deepest file lies some 6,000 bytes below the root.
  const std::string long_name(200, 'n');
  // The folders are made one level at a time through handles, because a single path of this length
  // would be refused by the kernel.
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int d = 0; d < 30; ++d) {
    ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0755), 0);
    int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "12345", 5), 5);
  ::close(file);
  ::close(fd);

  std::mutex mu;
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;  // folder length, size
  qv::scan::parallel_stat_walk(t.path().string(), {}, [] { return false; },
                               [&](std::string_view folder, std::string_view name, const struct stat& st) {
                                 std::lock_guard lock(mu);
                                 EXPECT_EQ(name, "bottom.txt");
                                 seen.emplace_back(folder.size(), static_cast<std::uint64_t>(st.st_size));
                               });
  ASSERT_EQ(seen.size(), 1u);
  // One slash after the root, then 30 names of 200 bytes with a slash each: 30 * 201 = 6030.
  EXPECT_EQ(seen[0].first, t.path().string().size() + 1 + 30 * 201);
  EXPECT_EQ(seen[0].second, 5u);
}

TEST(ParallelStatWalk, ReachesEveryFileWithOnlyTheHandleLimitFreeWhereFoldersOpenNameByName) {
  qv::test::TempDir t;
  // Side-by-side chains that run past the longest path the kernel takes in one call, so that
  // the deep folders of every chain are opened one name at a time by threads at once.
  constexpr int kChains = 8;
  constexpr int kLevels = 50;
  const std::string long_name(200, 'n');
  for (int c = 0; c < kChains; ++c) {
    int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int d = 0; d < kLevels; ++d) {
      // The chains need short names of their own at the first level to lie side by side; the other
      // 49 levels add 201 bytes each, which makes each chain about 9,850 bytes deep.
      const std::string name = d == 0 ? "c" + std::to_string(c) : long_name;
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      // With a file at each level the expected count is 8 * 50 = 400, and any folder that could
      // not be opened lowers it.
      int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    ::close(fd);
  }
  auto count = [&] {
    std::atomic<std::size_t> n = 0;
    qv::scan::parallel_stat_walk(t.path().string(), {}, [] { return false; },
                                 [&](std::string_view, std::string_view, const struct stat&) { ++n; });
    return n.load();
  };
  // A first run under the normal limit shows that the tree itself is complete, so that a shortfall
  // later can only come from the lowered limit.
  ASSERT_EQ(count(), std::size_t{kChains * kLevels});

  // Lower the process's handle limit so that exactly kMaxOpenDirs handles are free.
  std::set<int> open;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(e.path().filename().string()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlim_t limit = 0;
  // The limit bounds the number of a handle, not how many are open, so the free numbers below it
  // are what counts: the limit less the handles already open below it. With 0 to 3 open, the loop
  // stops at 4 + kMaxOpenDirs.
  while (limit - static_cast<rlim_t>(std::distance(open.begin(), open.lower_bound(static_cast<int>(limit)))) <
         qv::scan::kMaxOpenDirs)
    ++limit;
  rlimit low = old;
  // Only the soft limit changes. The hard limit stays as it was, so the process may raise the soft
  // one again.
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Kept in a variable so that the old limit is back before the result is checked and reported.
  const std::size_t seen = count();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(seen, std::size_t{kChains * kLevels});
}
