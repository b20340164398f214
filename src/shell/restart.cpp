/*
 * Replaces the running process with a new run of its program through execv, so the process id
 * stays the same. The program path, the arguments and the one descriptor to pass on sit under one
 * mutex, and restart works on copies of them. State crosses the exec in a pipe that restart fills
 * beforehand and take_handover drains in the new process. record must have run first, because
 * restart refuses an empty program path.
 */
#include "shell/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fd.hpp"

namespace qv::shell::restart {

namespace {

// A failure shown as its text alone.
std::unexpected<core::AppErrorKind> restart_error(std::string text) {
  return std::unexpected(core::AppErrorKind::other(std::move(text)));
}

std::mutex g_mu;
std::string g_program;
std::vector<std::string> g_args;
int g_passed = -1;

// Descriptors are marked, not closed, so after a failed exec the process can go on using them.
void all_close_on_exec() {
  // One call on kernels from 5.11; otherwise each open descriptor in turn.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (core::UniqueDir d = core::open_dir("/proc/self/fd")) {
    int self = ::dirfd(d.get());
    while (dirent* e = ::readdir(d.get())) {
      // The entries "." and ".." become 0 here and drop out at the fd > 2 test.
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
}

}  // namespace

void record(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length. On failure an
  // empty path is recorded.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  record(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), std::move(args));
}

void record(std::string program_path, std::vector<std::string> args) {
  std::lock_guard lock(g_mu);
  g_program = std::move(program_path);
  g_args = std::move(args);
}

const std::string& program_path() {
  std::lock_guard lock(g_mu);
  return g_program;
}

void pass_on(int fd) {
  std::lock_guard lock(g_mu);
  g_passed = fd;
}

void stop_passing(int fd) {
  std::lock_guard lock(g_mu);
  // A later pass_on may have named another descriptor, and that one must stay.
  if (g_passed == fd) g_passed = -1;
}

std::string take_handover() {
  const char* v = std::getenv(kHandoverVariable);
  if (!v) return {};
  int fd = std::atoi(v);
  ::unsetenv(kHandoverVariable);
  std::string out;
  // atoi gives 0 for text that is not a number, so such a value ends here, as does a descriptor
  // that is not open.
  if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<void> restart(std::string_view handover) {
  std::string program;
  std::vector<std::string> args;
  int passed = -1;
  {
    std::lock_guard lock(g_mu);
    program = g_program;
    args = g_args;
    passed = g_passed;
  }
  if (program.empty()) return restart_error("the program's path is not known");
  // The whole hand-over must fit the pipe's buffer: nobody reads it before the exec.
  if (handover.size() > 4096) return restart_error("the hand-over state is too large");
  int fds[2] = {-1, -1};
  if (!handover.empty()) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return restart_error(std::string("cannot restart: ") + std::strerror(errno));
    ssize_t n = ::write(fds[1], handover.data(), handover.size());
    ::close(fds[1]);
    if (n != static_cast<ssize_t>(handover.size())) {
      ::close(fds[0]);
      return restart_error("cannot restart: the hand-over state was not written");
    }
  }
  all_close_on_exec();
  // This must follow all_close_on_exec, which would set the flag again on the descriptors meant to
  // survive.
  if (passed > 2) ::fcntl(passed, F_SETFD, 0);
  if (fds[0] >= 0) {
    ::fcntl(fds[0], F_SETFD, 0);
    ::setenv(kHandoverVariable, std::to_string(fds[0]).c_str(), 1);
  } else {
    ::unsetenv(kHandoverVariable);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed. errno is saved before the clean-up can change it, and the flag
  // and the variable are reset so that later child processes inherit neither.
  int e = errno;
  if (passed > 2) ::fcntl(passed, F_SETFD, FD_CLOEXEC);
  if (fds[0] >= 0) ::close(fds[0]);
  ::unsetenv(kHandoverVariable);
  return restart_error(std::string("cannot restart: ") + std::strerror(e));
}

}  // namespace qv::shell::restart
