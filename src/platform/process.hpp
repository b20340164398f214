#pragma once
// Child processes run from an argument vector (never through a shell) with a time limit.
#include <chrono>
#include <string>
#include <vector>

namespace qv::platform {

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;       // -1 when killed by a signal
  std::string error;        // why it could not be started
  std::string error_output;  // standard error, at most 64 KiB
};

// Runs argv[0] (looked up in PATH) with standard input from /dev/null and standard output
// discarded; kills it when `limit` passes.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace qv::platform
