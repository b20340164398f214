#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "support/recording_sink.hpp"

namespace qv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);

// Runs `fn` in a forked child that, when the tests run as root, first becomes the unprivileged
// user nobody (uid and gid 65534, no supplementary groups), so that permission cases are tested
// instead of skipped. Returns the text `fn` returned, or "<child failed>". The child has no
// pool threads: call the functions under test directly there, never through a dispatcher.
std::string as_unprivileged(const std::function<std::string()>& fn);

// A body that runs in a fresh process of this test program, started by start_child: nothing of
// the starting test is there (no pool threads, no state), so it may call commands through a
// dispatcher, and the test may kill it anywhere. Registered at static initialisation; the
// returned value only serves that.
bool register_child(const std::string& name, int (*body)(const std::string& arg));
// Starts the body `name` with `arg`, the same HOME and its standard output going to a pipe whose
// reading end is `*out`. Returns the pid.
pid_t start_child(const std::string& name, const std::string& arg, int* out);
// The first thing main does: in a process start_child made, runs its body and exits.
void run_child_if_asked();
std::string read_file(const std::filesystem::path& p);
// Feeds every committed fuzz input of `kind` (the seeds in `folder`/corpus and the kept failing
// inputs in `folder`/regressions, `folder` relative to the source tree) to `one`; how many.
std::size_t replay_fuzz_inputs(const std::string& folder, const std::string& kind,
                               const std::function<void(std::string_view)>& one);

// A dispatcher with every command registered and a recording event sink.
struct CommandHarness {
  test::RecordingEventSink events;
  ipc::Dispatcher dispatcher{events};
  // The managed index state, read from the roots file when the harness is made.
  std::shared_ptr<index::VectorIndexState> state;
  CommandHarness();
  ~CommandHarness();
  ipc::Dispatcher::Outcome call(std::string_view name, const core::json& args = core::json::object());
  // The parsed reply of a call that must succeed.
  core::json ok(std::string_view name, const core::json& args = core::json::object());
  // The error text of a call that must fail.
  std::string err(std::string_view name, const core::json& args = core::json::object());
};

// A test with its own folder and a dispatcher: `p("a/b")` is the full path of a/b in the folder.
class CommandTest : public ::testing::Test {
 protected:
  TempDir dir;
  CommandHarness h;
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
};

}  // namespace qv::test
