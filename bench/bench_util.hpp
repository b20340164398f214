#pragma once
// Small timing and process helpers shared by the side-by-side benchmarks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double ms_since(Clock::time_point t0) { return ms(Clock::now() - t0); }

// The value at fraction p of the sorted samples (p = 0.5: the median); 0 without samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Starts the peak resident size ("VmHWM:") again from the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// v scaled to length 1.
inline std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// Median wall time of `runs` calls of fn, in milliseconds; `before` runs untimed before each.
inline double median_ms(int runs, const std::function<void()>& fn, const std::function<void()>& before = {}) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    auto t0 = Clock::now();
    fn();
    times.push_back(seconds_since(t0) * 1000.0);
  }
  return median(std::move(times));
}

// Wall time of a shell command (benchmark peers with pipes and globs); its exit status is not
// judged, only whether it ran.
inline double run_shell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) == -1) throw std::runtime_error("could not run: " + cmd);
  return seconds_since(t0);
}

// Runs a peer program with its standard output discarded (argument vector, no shell).
inline void run_quiet(std::vector<std::string> argv, const std::string& cwd = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace qv::bench
