// File hashing throughput: calculate_hash (BLAKE3 and SHA-256) through the dispatcher, as the
// front end calls it, against b3sum and sha256sum on the same file, page cache warm.
//
//   bench_hashing [--mib N] [--runs R] [--dir PARENT]     (default: 1024 MiB, 3 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/process.hpp"

namespace {

// Returns the middle of the sorted times. An even count gives the upper of the two middle ones: 3
// runs read index 1, 4 runs read index 2. It needs at least one run, as the vector is indexed
// without a check.
double median_s(int runs, const std::function<void()>& fn) {
  fn();  // the same warm page cache for every contender
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A tool that cannot start, or exits with anything but 0, ends the whole benchmark, so a failed
// run is never timed as a quick one.
void tool(const std::vector<std::string>& argv) {
  auto r = qv::platform::run_process(argv, std::chrono::minutes(10));
  if (!r.started || r.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s%s\n", argv[0].c_str(), r.error.c_str(), r.error_output.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int runs = 3;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  // Options come in name and value pairs, hence the step of two. An unknown name is skipped with
  // its value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--dir") parent = argv[i + 1];
  }
  // The process id keeps simultaneous runs under the same parent apart.
  const auto dir = parent / fmt::format("qv-hash-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto file = dir / "data.bin";
  {
    // The surrounding block closes the stream, which writes out its buffer, before anything hashes
    // the file.
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The one block is refilled for each MiB, so memory use stays the same whatever --mib says.
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  qv::test::RecordingEventSink events;
  qv::ipc::Dispatcher d(events);
  qv::ipc::register_all_commands(d);
  // The timed part covers building the JSON arguments and the dispatcher call as well as the
  // hashing.
  auto command = [&](const char* algorithm) {
    auto out = d.call("calculate_hash", qv::core::dump_compact(qv::core::json{{"path", file.string()}, {"algorithm", algorithm}}));
    if (!out.ok) {
      std::fprintf(stderr, "calculate_hash failed: %s\n", out.text.c_str());
      std::exit(1);
    }
  };

  struct Row {
    std::string name;
    std::function<void()> fn;
  };
  // The tool rows include starting a process. The lambdas hold references to command and file, so
  // both must outlive the rows.
  const std::vector<Row> rows = {
      {"calculate_hash blake3", [&] { command("blake3"); }},
      {"b3sum", [&] { tool({"b3sum", file.string()}); }},
      {"b3sum --num-threads 1", [&] { tool({"b3sum", "--num-threads", "1", file.string()}); }},
      {"calculate_hash sha256", [&] { command("sha256"); }},
      {"sha256sum", [&] { tool({"sha256sum", file.string()}); }},
  };
  fmt::print("file: {} MiB, median of {} runs, {} cores\n", mib, runs, std::thread::hardware_concurrency());
  for (const auto& r : rows) {
    double s = median_s(runs, r.fn);
    // Converts MiB to decimal megabytes: 1024 MiB is 1073.7 MB, so a median of 0.5 s prints as
    // 2147 MB/s.
    fmt::print("{:<24} {:8.3f} s {:9.0f} MB/s\n", r.name, s, static_cast<double>(mib) * 1048576.0 / 1e6 / s);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
