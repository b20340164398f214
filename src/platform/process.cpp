/*
 * Spawns a child, collects its standard error through a pipe and then waits for its exit, all
 * under one steady-clock deadline. The read loop ends at end of file, on a read error or at the
 * deadline; the wait loop then polls for the exit and kills the child when time is up.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

extern char** environ;

namespace qv::platform {

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = core::errno_text(EINVAL);
    return r;
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = core::errno_text(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself, so errno is not consulted.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    r.error = core::errno_text(rc);
    return r;
  }
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  char buf[4096];
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond rounds down to 0 and counts as expired, so poll never gets a
    // negative, endless timeout.
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p{err_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes only once every write end is closed, which is why the parent closed its
    // own after the spawn.
    if (got <= 0) {
      open = false;
      break;
    }
    // Output past the cap is still read and dropped, or the child could block on a full pipe.
    if (r.error_output.size() < 64 * 1024) r.error_output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(err_pipe[0]);

  // The child may have closed its standard error and still run: the same deadline holds.
  int status = 0;
  for (;;) {
    pid_t w = r.timed_out ? 0 : ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (r.timed_out || std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie stays; exit_code keeps its -1.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return r;
    }
    ::usleep(10 * 1000);
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace qv::platform
