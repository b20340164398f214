#pragma once
// Timing helpers shared by the side-by-side benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Wall time of a shell command; its exit status is not judged, only whether it ran.
inline double run_shell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) == -1) throw std::runtime_error("could not run: " + cmd);
  return seconds_since(t0);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace qv::bench
