// File-name search against fdfind and content search against rg, on one generated tree.
//
//   search_bench [--keep] [--folders N] [--files-per-folder N]
//
// Builds the tree under the temporary folder, warms the page cache, runs each side several
// times and prints the median wall times and their ratios. The tree is deleted at the end.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/events.hpp"
#include "scan/search.hpp"

namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::median;
using qv::bench::run_shell;
using qv::bench::seconds_since;

namespace {

// Counts what the front end would receive without keeping it.
class CountingSink final : public qv::core::EventSink {
 public:
  // The payload is dropped after its size is added. The counters are atomic so that calls may
  // overlap, and relaxed order is enough because no other data is published through them.
  void emit_raw(std::string_view, std::string payload) noexcept override {
    events.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
};

// "report" is the word the name search looks for. None of the words contains "needle", so content
// matches come only from the lines make_text plants.
const std::vector<std::string> kWords = {
    "report", "budget", "Notes",   "draft",    "archive", "photo",  "Meeting", "summary", "invoice", "plan",
    "отчёт",  "бюджет", "заметки", "σημειώσεις", "έκθεση", "報告書", "会议记录", "写真",    "보고서",  "تقرير",
    "résumé", "Straße", "data",    "README",   "config",  "index",  "ÜBERSICHT", "café",  "naïve",   "log",
};
// Each of these extensions must also be in the glob list in main, or rg would skip those files.
// The ones in kOtherExt are left out of that list on purpose of the comparison: rg passes over
// them.
const std::vector<std::string> kTextExt = {"txt", "md", "log", "json", "py", "csv", "rs", "html", "cpp", "yaml"};
const std::vector<std::string> kOtherExt = {"bin", "png", "dat"};

// Works in whole lines, so the result may run past the requested size by part of a line. The extra
// 128 bytes reserved leave room for that.
std::string make_text(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  std::uniform_int_distribution<int> word(0, static_cast<int>(kWords.size()) - 1);
  std::uniform_int_distribution<int> per_line(4, 14);
  std::uniform_int_distribution<int> chance(0, 999);
  while (out.size() < bytes) {
    int n = per_line(rng);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(' ');
      out += kWords[static_cast<std::size_t>(word(rng))];
    }
    // About one line in 400 holds the needle, in varying case.
    int c = chance(rng);
    if (c < 2) out += " the Needle is here";
    else if (c < 3) out += " NEEDLE again";
    // One line in ten ends in CR LF, the others in a space and LF.
    out.push_back(chance(rng) < 100 ? '\r' : ' ');
    out.push_back('\n');
  }
  return out;
}

struct Tree {
  fs::path root;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};

// Creates all folders first, then fills them. The fixed seed gives the same tree for the same
// arguments with the same standard library.
Tree build_tree(std::size_t folders, std::size_t files_per_folder) {
  // mkdtemp replaces the X characters in place, so afterwards tmpl holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "qv-search-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Tree t;
  t.root = tmpl;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> word(0, static_cast<int>(kWords.size()) - 1);
  std::uniform_int_distribution<int> pct(0, 99);
  // Folders in three levels: top / mid / leaf, with a few dot-named ones.
  const std::size_t top = std::max<std::size_t>(1, folders / 110);
  std::vector<fs::path> leaves;
  // A full top folder accounts for 1 + 10 + 100 = 111 folders. The default 20000 gives 20000 / 110
  // = 181 top folders with room for 20091, and the checks on t.folders in all three loops stop at
  // exactly 20000.
  for (std::size_t a = 0; a < top && t.folders < folders; ++a) {
    fs::path pa = t.root / fmt::format("{}-{}", kWords[a % kWords.size()], a);
    fs::create_directories(pa);
    ++t.folders;
    // Folders of the upper two levels go into the list too, so files end up at every depth and not
    // just in the innermost folders.
    leaves.push_back(pa);
    for (std::size_t b = 0; b < 10 && t.folders < folders; ++b) {
      // The last of ten middle folders is dot-named. fdfind runs without --hidden and skips what
      // lies below it, while rg is given --hidden and goes in.
      fs::path pb = pa / (b == 9 ? fmt::format(".hidden-{}", b) : fmt::format("{}_{}", kWords[(a + b) % kWords.size()], b));
      fs::create_directories(pb);
      ++t.folders;
      leaves.push_back(pb);
      for (std::size_t c = 0; c < 10 && t.folders < folders; ++c) {
        fs::path pc = pb / fmt::format("{} {}", kWords[(a + b + c) % kWords.size()], c);
        fs::create_directories(pc);
        ++t.folders;
        leaves.push_back(pc);
      }
    }
  }
  std::size_t i = 0;
  for (const auto& dir : leaves) {
    // i keeps counting across folders, so each file name in the tree carries its own number.
    for (std::size_t k = 0; k < files_per_folder; ++k, ++i) {
      int p = pct(rng);
      bool text = p < 85;
      std::string ext = text ? kTextExt[i % kTextExt.size()] : kOtherExt[i % kOtherExt.size()];
      // p is 0 or 50 for about two files in a hundred, and these get a leading dot. Both values
      // are below 85, so dot-named files are always text.
      std::string name = fmt::format("{}{}-{}.{}", (p % 50 == 0) ? "." : "", kWords[static_cast<std::size_t>(word(rng))], i, ext);
      // Mostly small files, some medium, a few of a megabyte.
      std::size_t size = p < 70 ? 200 + (i * 37) % 3000 : p < 84 ? 4000 + (i * 101) % 12000 : 512;
      // Replaces the size chosen above. The default tree has 200000 files, so 100 of them are
      // candidates, and those that drew a binary type keep their 512 bytes.
      if (text && i % 2000 == 0) size = 1 << 20;
      std::string content = text ? make_text(rng, size) : std::string(size, '\x01');
      // The temporary stream is closed at the end of this statement, so no file stays open while
      // the next is made.
      std::ofstream(dir / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
      ++t.files;
      // Adds the real length, since make_text may return more than size.
      t.bytes += content.size();
    }
  }
  return t;
}

// Makes one shell word of any path. Nothing is special inside single quotes except the quote
// itself, which is written by closing, adding an escaped quote and reopening: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  std::string existing;  // --root: reuse a tree kept by an earlier --keep run
  std::size_t folders = 20000;
  std::size_t per_folder = 10;
  int runs = 5;
  bool only_ours = false;
  // Flags stand alone, while options with a value consume the next argument through ++i. Such an
  // option in last place fails the i + 1 < argc test and is ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--folders" && i + 1 < argc) folders = std::stoul(argv[++i]);
    else if (a == "--files-per-folder" && i + 1 < argc) per_folder = std::stoul(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--root" && i + 1 < argc) existing = argv[++i];
    else if (a == "--only-ours") only_ours = true;
  }

  auto t0 = Clock::now();
  Tree tree;
  if (existing.empty()) {
    tree = build_tree(folders, per_folder);
  } else {
    // A reused tree is not walked, so its counts print as zero. Setting keep protects it from the
    // removal at the end.
    tree.root = existing;
    keep = true;
  }
  fmt::print("tree: {} files in {} folders, {:.1f} MiB, built in {:.1f} s at {}\n", tree.files, tree.folders,
             static_cast<double>(tree.bytes) / (1 << 20), seconds_since(t0), tree.root.string());
  fmt::print("nproc: {}\n", std::thread::hardware_concurrency());

  const std::string root = tree.root.string();
  const std::string name_pattern = "report";
  const std::string content_pattern = "needle";

  std::string globs;
  for (const char* ext : {"txt", "md", "csv", "log", "rtf", "json", "xml", "yaml", "yml", "toml", "ini", "conf", "env",
                          "gitignore", "rs", "ts", "tsx", "js", "jsx", "py", "go", "java", "c", "cpp", "h", "hpp", "sh",
                          "bat", "ps1", "html", "htm", "css", "scss", "sql", "swift", "kt", "rb", "php"})
    globs += fmt::format(" --iglob '*?.{}'", ext);
  // Hidden entries are not asked for, but ignore files are disregarded, so nothing outside the
  // tree changes the set of names.
  const std::string fd_cmd = fmt::format(
      "fdfind --no-ignore --ignore-case --fixed-strings --max-depth 10 {} {} > /dev/null", shell_quote(name_pattern),
      shell_quote(root));
  // --max-count stops rg after 50 matching lines in a file, which bounds its work on the megabyte
  // files.
  const std::string rg_cmd = fmt::format(
      "rg --no-config --no-ignore --hidden --ignore-case --fixed-strings --max-depth 20 --max-count 50 "
      "--line-number --no-messages{} {} {} > /dev/null",
      globs, shell_quote(content_pattern), shell_quote(root));

  qv::scan::SearchOptions options{name_pattern, 10, false};
  qv::scan::SearchRoots roots{{root}, false};

  // Warm the page cache so both sides read from memory.
  run_shell(rg_cmd);
  run_shell(fd_cmd);
  // Prints every round by itself instead of a median, and starts no tool after the warm-up.
  if (only_ours) {
    for (int r = 0; r < runs; ++r) {
      CountingSink sink;
      auto c0 = Clock::now();
      auto total = qv::scan::search_file_content_job(roots, content_pattern, std::nullopt, nullptr, 2, sink).total;
      fmt::print("content search ours {:.3f} s ({} results)\n", seconds_since(c0), total);
    }
    return 0;
  }

  std::vector<double> ours_name, fd_name, ours_content, rg_content;
  std::uint64_t name_total = 0, content_total = 0;
  // Each round times both sides in turn, so a slow drift of the machine touches both. The totals
  // are overwritten and show the last round, not a sum.
  for (int r = 0; r < runs; ++r) {
    CountingSink sink;
    auto s0 = Clock::now();
    name_total = qv::scan::search_files_job(options, roots, nullptr, 1, sink).total;
    ours_name.push_back(seconds_since(s0));
    // This figure includes starting the shell and the tool, whereas the search above runs inside
    // this process.
    fd_name.push_back(run_shell(fd_cmd));

    CountingSink csink;
    auto c0 = Clock::now();
    content_total = qv::scan::search_file_content_job(roots, content_pattern, std::nullopt, nullptr, 2, csink).total;
    ours_content.push_back(seconds_since(c0));
    rg_content.push_back(run_shell(rg_cmd));
  }
  // Cuts the redirection off the timed command and counts its output lines instead, so the count
  // comes from the same options as the timing.
  std::string fd_count_cmd = fd_cmd.substr(0, fd_cmd.find(" > /dev/null")) + " | wc -l";
  std::string rg_count_cmd = rg_cmd.substr(0, rg_cmd.find(" > /dev/null")) + " | wc -l";

  // With the default five runs, 0.5 * 5 = 2.5 is cut to index 2, the third smallest time.
  double on = median(ours_name), fn = median(fd_name), oc = median(ours_content), rc = median(rg_content);
  fmt::print("fd:  {}\n", fd_cmd);
  fmt::print("rg:  {}\n", rg_cmd);
  fmt::print("name search    ours {:.3f} s ({} matches)  fdfind {:.3f} s  ratio ours/fd {:.2f}\n", on, name_total, fn,
             on / fn);
  // The child writes straight to the shared output. Without the flush, text still buffered here
  // would appear after its line when output goes to a file or pipe.
  std::fflush(stdout);
  std::system((fd_count_cmd + " | sed 's/^/  fdfind lines: /'").c_str());
  fmt::print("content search ours {:.3f} s ({} results)  rg {:.3f} s  ratio ours/rg {:.2f}\n", oc, content_total, rc,
             oc / rc);
  std::fflush(stdout);
  std::system((rg_count_cmd + " | sed 's/^/  rg lines: /'").c_str());

  if (!keep) {
    // With an error code, a failed removal does not throw and the run still ends normally.
    std::error_code ec;
    fs::remove_all(tree.root, ec);
  }
  return 0;
}
