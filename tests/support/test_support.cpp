/*
 * Gives tests throwaway folders, child processes and a way to call commands. Children come in two
 * kinds: start_child runs the test program afresh and passes a body's name through the
 * environment, where run_child_if_asked picks it up, while as_unprivileged merely forks, so a
 * closure can cross over and its text comes back through a pipe. CommandHarness turns arguments
 * into JSON text, sends them through the dispatcher and checks the outcome.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "index/index_build.hpp"
#include "index/startup.hpp"
#include "index/testing.hpp"

namespace qv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary folder's own path are resolved, so path() compares equal to
  // paths the code under test has resolved.
  path_ = std::filesystem::canonical(p);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second check keeps the change away from a link's target.
    // The rights are added before the increment descends, which lets the walk enter a folder that
    // was closed to its owner.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A missing folder is skipped without a failure; the count lets the caller notice that nothing was
// replayed.
std::size_t replay_fuzz_inputs(const std::string& folder, const std::string& kind,
                               const std::function<void(std::string_view)>& one) {
  std::size_t files = 0;
  for (const char* set : {"corpus", "regressions"}) {
    std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / folder / set / kind;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(e.path().string());
      one(read_file(e.path()));
      ++files;
    }
  }
  return files;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Built on first use, because register_child runs during static initialisation, when the order
// between source files is not fixed.
std::map<std::string, int (*)(const std::string&)>& child_bodies() {
  static std::map<std::string, int (*)(const std::string&)> bodies;
  return bodies;
}
}  // namespace

bool register_child(const std::string& name, int (*body)(const std::string& arg)) {
  child_bodies()[name] = body;
  return true;
}

pid_t start_child(const std::string& name, const std::string& arg, int* out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // Resolved before the fork, so the child has little left to do before it becomes a new process.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("QV_TEST_CHILD", name.c_str(), 1);
    ::setenv("QV_TEST_CHILD_ARG", arg.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  *out = fds[0];
  // The caller now owns the reading end and has to reap the pid. With the parent's writing end
  // closed, a read meets end of file once the child's side is gone.
  return pid;
}

void run_child_if_asked() {
  const char* name = std::getenv("QV_TEST_CHILD");
  if (name == nullptr) return;
  auto it = child_bodies().find(name);
  const char* arg = std::getenv("QV_TEST_CHILD_ARG");
  // 126 stands for a name nobody registered, apart from the 127 of a failed exec.
  const int rc = it == child_bodies().end() ? 126 : it->second(arg != nullptr ? arg : "");
  // _exit does not flush stdio, so text still buffered for the pipe would be lost.
  std::fflush(stdout);
  ::_exit(rc);
}

std::string as_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user last: once the uid is given up, the process may no longer
    // change its groups.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    std::string out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    // A write to a pipe may take just part of the text, so it goes on from where the last one
    // stopped.
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "<child failed>";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading to the end. The other way round, a child with more text than the
  // pipe holds would block in write while the parent waited for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Text from a child that failed midway is dropped rather than returned in part.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

CommandHarness::CommandHarness() : state(index::load_vector_index_state()) {
  ipc::register_all_commands(dispatcher, state.get());
}

// Index builds run on threads of their own and emit into this harness's sink.
CommandHarness::~CommandHarness() { index::wait_for_index_builds(); }

ipc::Dispatcher::Outcome CommandHarness::call(std::string_view name, const core::json& args) {
  return dispatcher.call(name, core::dump_compact(args));
}

// A failed call is recorded without stopping the test, and the caller gets a null JSON value.
core::json CommandHarness::ok(std::string_view name, const core::json& args) {
  auto out = call(name, args);
  EXPECT_TRUE(out.ok) << name << " failed: " << out.text;
  if (!out.ok) return nullptr;
  return core::json::parse(out.text);
}

// On an unexpected success the returned text is the reply, not an error.
std::string CommandHarness::err(std::string_view name, const core::json& args) {
  auto out = call(name, args);
  EXPECT_FALSE(out.ok) << name << " succeeded: " << out.text;
  return out.text;
}

}  // namespace qv::test
