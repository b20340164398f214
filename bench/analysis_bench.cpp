// The duplicate finder against jdupes and rmlint, and storage analysis against gdu and ncdu
// exports, on one generated tree.
//
//   analysis_bench [--keep] [--root DIR] [--folders N] [--files-per-folder N] [--runs N]
//
// Every file has an extension the duplicate finder considers and none is empty or hidden, so
// all tools see the same candidates. The page cache is warmed first; median wall times are
// printed with their ratios. The tree is deleted at the end unless --keep is given.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/events.hpp"
#include "scan/analysis.hpp"

namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::median;
using qv::bench::run_shell;
using qv::bench::seconds_since;

namespace {

class NullSink final : public qv::core::EventSink {
 public:
  void emit_raw(std::string_view, std::string) noexcept override {}
};

struct Tree {
  fs::path root;
  std::uint64_t files = 0, bytes = 0;
};

Tree build_tree(std::size_t folders, std::size_t per_folder) {
  std::string tmpl = (fs::temp_directory_path() / "qv-analysis-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Tree t{tmpl};
  std::mt19937_64 rng(7);
  const char* exts[] = {"jpg", "pdf", "mp4", "txt", "zip", "png", "docx"};
  // A pool of contents: about one file in four repeats an earlier one.
  std::vector<std::string> pool;
  std::size_t i = 0;
  for (std::size_t f = 0; f < folders; ++f) {
    fs::path dir = t.root / fmt::format("d{}", f / 50) / fmt::format("s{}", f);
    fs::create_directories(dir);
    for (std::size_t k = 0; k < per_folder; ++k, ++i) {
      std::string content;
      if (!pool.empty() && rng() % 4 == 0) {
        content = pool[rng() % pool.size()];
      } else {
        // Mostly small files, some sharing sizes with different content, a few of several MiB.
        std::size_t size = i % 500 == 0 ? (4u << 20) + rng() % 4096 : 100 + rng() % (i % 7 == 0 ? 200000 : 20000);
        content.resize(size);
        for (auto& c : content) c = static_cast<char>(rng());
        if (pool.size() < 4000) pool.push_back(content);
      }
      std::ofstream(dir / fmt::format("f{}.{}", i, exts[i % 7]), std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
      ++t.files;
      t.bytes += content.size();
    }
  }
  return t;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  std::string existing;
  std::size_t folders = 400, per_folder = 50;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--root" && i + 1 < argc) existing = argv[++i];
    else if (a == "--folders" && i + 1 < argc) folders = std::stoul(argv[++i]);
    else if (a == "--files-per-folder" && i + 1 < argc) per_folder = std::stoul(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
  }
  auto t0 = Clock::now();
  Tree tree;
  if (existing.empty()) {
    tree = build_tree(folders, per_folder);
  } else {
    tree.root = existing;
    keep = true;
  }
  const std::string root = tree.root.string();
  fmt::print("tree: {} files, {:.1f} MiB, built in {:.1f} s at {}\n", tree.files,
             static_cast<double>(tree.bytes) / (1 << 20), seconds_since(t0), root);
  fmt::print("nproc: {}\n", std::thread::hardware_concurrency());

  struct Tool {
    const char* name;
    std::string cmd;
    bool duplicates;
  };
  std::vector<Tool> tools = {
      {"jdupes", fmt::format("jdupes -r -q '{}' > /dev/null", root), true},
      {"rmlint", fmt::format("rmlint -T df -o fdupes:/dev/null '{}' > /dev/null 2>&1", root), true},
      {"gdu", fmt::format("gdu -n -o /dev/null '{}' > /dev/null 2>&1", root), false},
      {"ncdu", fmt::format("ncdu -0 -o /dev/null '{}' > /dev/null 2>&1", root), false},
  };
  run_shell(fmt::format("cat $(find '{}' -type f) > /dev/null", root));  // warm the page cache

  std::vector<double> ours_dup, ours_storage;
  std::uint64_t groups = 0, analyzed = 0;
  for (int r = 0; r < runs; ++r) {
    NullSink sink;
    auto d0 = Clock::now();
    groups = qv::scan::find_duplicates_job(root, nullptr, 1, sink).total_groups;
    ours_dup.push_back(seconds_since(d0));
    auto s0 = Clock::now();
    analyzed = qv::scan::analyze_storage_job({root}, 64).total_analyzed;
    ours_storage.push_back(seconds_since(s0));
  }
  fmt::print("duplicates ours {:.3f} s ({} groups)\n", median(ours_dup), groups);
  fmt::print("storage    ours {:.3f} s ({} bytes)\n", median(ours_storage), analyzed);
  for (const auto& tool : tools) {
    if (!have(tool.name)) {
      fmt::print("{}: not installed, skipped\n", tool.name);
      continue;
    }
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(run_shell(tool.cmd));
    double ours = tool.duplicates ? median(ours_dup) : median(ours_storage);
    fmt::print("{:<10} {:.3f} s  ratio ours/{} {:.2f}   ({})\n", tool.name, median(times), tool.name,
               ours / median(times), tool.cmd);
  }
  std::fflush(stdout);
  std::system(fmt::format("jdupes -r -q '{}' 2>/dev/null | awk 'BEGIN{{g=0;n=0}} /^$/{{if(n>0)g++;n=0;next}} {{n++}} "
                          "END{{if(n>0)g++; print \"  jdupes groups: \" g}}'",
                          root)
                  .c_str());
  if (!keep) {
    std::error_code ec;
    fs::remove_all(tree.root, ec);
  }
  return 0;
}
