#include "shell/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::test::read_file;

// The restart replaces the process, so it runs in a child: the recorded program (a copy of the
// shell) reports its arguments, the hand-over bytes and the descriptors it inherited: the pipe
// and the one descriptor passed on (the host's listening socket), nothing else.
TEST(Restart, ExecsTheRecordedPathWithTheArgumentsTheHandOverPipeAndThePassedSocket) {
  qv::test::TempDir dir;
  fs::path program = dir / "quorrelin";
  fs::copy_file("/bin/sh", program);
  fs::path out = dir / "out";
  const std::string script =
      "exec >'" + out.string() +
      "'; printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$2\"; cat <&$QV_HANDOVER_FD; echo; "
      "ls -1 /proc/$$/fd; echo \"fd=$QV_HANDOVER_FD\"";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    qv::shell::restart::record(program.string(), {"quorrelin", "-c", script, "--serve", "two words"});
    // Descriptors a host holds open (sockets, files) must not reach the new process.
    for (int i = 0; i < 4; ++i) ::open("/dev/null", O_RDONLY);
    int passed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int forgotten = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    qv::shell::restart::pass_on(forgotten);
    qv::shell::restart::pass_on(passed);
    if (::dup2(passed, 40) != 40) ::_exit(8);
    ::close(passed);
    qv::shell::restart::pass_on(40);
    auto r = qv::shell::restart::restart(R"({"port":1234,"token":"t"})");
    ::_exit(r ? 0 : 9);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text = read_file(out);
  auto fd_line = text.substr(text.rfind("fd=") + 3);
  int fd = std::stoi(fd_line);
  // The shell's descriptors are listed by a child with no pipe between them: a pipeline would
  // show the shell's own end of the pipe while it is being set up.
  const std::string head = "--serve|two words|\n{\"port\":1234,\"token\":\"t\"}\n";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  std::vector<int> open_fds;
  std::istringstream listed(text.substr(head.size(), text.rfind("fd=") - head.size()));
  for (int n; listed >> n;) open_fds.push_back(n);
  std::sort(open_fds.begin(), open_fds.end());
  EXPECT_EQ(open_fds, (std::vector<int>{0, 1, 2, fd, 40})) << text;
}

TEST(Restart, TakesTheHandOverOnceAndClearsIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "state", 5), 5);
  ::close(fds[1]);
  ::setenv(qv::shell::restart::kHandoverVariable, std::to_string(fds[0]).c_str(), 1);
  EXPECT_EQ(qv::shell::restart::take_handover(), "state");
  EXPECT_EQ(::getenv(qv::shell::restart::kHandoverVariable), nullptr);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the pipe is closed";
  EXPECT_EQ(qv::shell::restart::take_handover(), "");
}
