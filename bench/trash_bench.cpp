// The recycle bin with many items: trashing N files in one batch and listing the bin through
// the commands, as the front end calls them, beside trash-cli's trash-put and trash-list on
// the same number of files. Runs in a temporary HOME and XDG_DATA_HOME of its own.
//
//   bench_trash [--files N] [--runs R]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of `runs` timings: listing is read-only, so the fastest run shows the work itself.
double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(fn));
  return best;
}

fs::path make_files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / fmt::format("file {:05}.txt", i)) << "some text " << i;
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (fs::temp_directory_path() / "qvbench-trash-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home/data").c_str(), 1);
  fs::create_directories(root / "home");

  qv::test::RecordingEventSink events;
  qv::ipc::Dispatcher d(events);
  qv::ipc::register_all_commands(d);

  qv::core::json paths = qv::core::json::array();
  for (const auto& e : fs::directory_iterator(make_files(root / "ours", files))) paths.push_back(e.path().string());
  double move = seconds_of([&] {
    auto r = d.call("move_to_trash_batch", qv::core::dump_compact(qv::core::json{{"paths", paths}}));
    if (!r.ok) std::fprintf(stderr, "move failed: %s\n", r.text.c_str());
  });
  double list = best_of(runs, [&] {
    auto r = d.call("list_trash");
    if (!r.ok) std::fprintf(stderr, "list failed: %s\n", r.text.c_str());
  });
  std::printf("quorrelin  move_to_trash_batch %d files: %.3f s   list_trash: %.3f s\n", files, move, list);
  d.call("empty_trash");

  if (std::system("command -v trash-put >/dev/null && command -v trash-list >/dev/null") == 0) {
    make_files(root / "theirs", files);
    std::string put = fmt::format("cd '{}' && trash-put -- *", (root / "theirs").string());
    double tput = seconds_of([&] { (void)std::system(put.c_str()); });
    double tlist = best_of(runs, [&] { (void)std::system("trash-list >/dev/null"); });
    std::printf("trash-cli  trash-put %d files:           %.3f s   trash-list: %.3f s\n", files, tput, tlist);
    d.call("empty_trash");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
