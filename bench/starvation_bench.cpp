// Whether long command bodies can make short ones wait: list_directory of a 1,000-entry
// folder, timed alone and then while twice as many long commands as there are cores run.
// Two kinds of load: bodies that hold their worker while they wait (as a download or a copy
// onto a slow disk does; stood in for by a command that sleeps), and real content searches
// over a generated tree, which also load every core.
//
//   bench_starvation [--samples N] [--hold-ms MS] [--dir PARENT]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

namespace {

using qv::bench::Clock;
using qv::bench::seconds_since;
namespace fs = std::filesystem;

void touch(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return;
  (void)::write(fd, content.data(), content.size());
  ::close(fd);
}

struct Figures {
  double median_ms;
  double max_ms;
};

Figures time_listing(qv::ipc::Dispatcher& d, const std::string& args, int samples) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    auto out = d.call("list_directory", args);
    ms.push_back(seconds_since(t0) * 1000.0);
    if (!out.ok) std::fprintf(stderr, "list_directory failed: %s\n", out.text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double mx = *std::max_element(ms.begin(), ms.end());
  return {qv::bench::median(ms), mx};
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 31;
  int hold_ms = 4000;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--samples") samples = std::atoi(argv[i + 1]);
    if (k == "--hold-ms") hold_ms = std::atoi(argv[i + 1]);
    if (k == "--dir") parent = argv[i + 1];
  }
  std::string tmpl = parent + "/qvbench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string folder = root + "/folder";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) touch(fmt::format("{}/file_{:04d}.txt", folder, i), "x");
  // The tree the content searches walk: 40 folders of 500 small text files.
  for (int d = 0; d < 40; ++d) {
    std::string sub = fmt::format("{}/tree/d{:02d}", root, d);
    fs::create_directories(sub);
    for (int f = 0; f < 500; ++f)
      touch(fmt::format("{}/n{:03d}.txt", sub, f), fmt::format("line one of {} {}\nsomething else\n", d, f));
  }

  qv::core::NullEventSink events;
  qv::ipc::Dispatcher d(events);
  qv::ipc::register_all_commands(d);
  d.add({"bench_hold", qv::ipc::Mode::Async, {}, false, false,
         [hold_ms](const qv::ipc::Args&, qv::ipc::CallContext&) -> qv::ipc::CommandResult {
           std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
           return qv::ipc::Reply::null();
         }});

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned long_count = 2 * cores;
  const std::string list_args = qv::core::json{{"path", folder}}.dump();
  time_listing(d, list_args, 3);  // warm the caches
  Figures alone = time_listing(d, list_args, samples);

  auto start_load = [&](const char* name, const std::string& args) {
    auto left = std::make_shared<std::atomic<unsigned>>(long_count);
    auto done = std::make_shared<std::promise<void>>();
    for (unsigned i = 0; i < long_count; ++i)
      d.dispatch(name, args, [left, done](bool, std::string) {
        if (--*left == 0) done->set_value();
      });
    return done->get_future();
  };

  auto waiting = start_load("bench_hold", "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Figures under_wait = time_listing(d, list_args, std::min(samples, hold_ms / 20));
  waiting.wait();

  auto t0 = Clock::now();
  auto scanning = start_load("search_file_content",
                             qv::core::json{{"root", root + "/tree"}, {"pattern", "no such text"}}.dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Figures under_scan = time_listing(d, list_args, samples);
  scanning.wait();
  const double scan_secs = seconds_since(t0);

  std::printf("cores: %u, long commands at once: %u\n", cores, long_count);
  std::printf("list_directory of 1,000 entries, alone:                    median %.2f ms, max %.2f ms\n",
              alone.median_ms, alone.max_ms);
  std::printf("  beside %u bodies that hold their worker (%d ms each):   median %.2f ms, max %.2f ms\n", long_count,
              hold_ms, under_wait.median_ms, under_wait.max_ms);
  std::printf("  beside %u content searches of 20,000 files (%.1f s):     median %.2f ms, max %.2f ms\n", long_count,
              scan_secs, under_scan.median_ms, under_scan.max_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
