#pragma once
// Restart of the running program: the program file's path and the arguments are recorded at
// start-up, and a restart executes that path again (after an update it holds the new file;
// /proc/self/exe would name the replaced one). A host may hand a few bytes of state to the new
// process through an inherited pipe; only the pipe's descriptor number travels in the
// environment.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::shell::restart {

inline constexpr const char* kHandoverVariable = "QV_HANDOVER_FD";

// Records the real path of the running program and its arguments.
void record(int argc, char** argv);
// For tests: another program and argument vector.
void record(std::string program_path, std::vector<std::string> args);

const std::string& program_path();

// The bytes a previous process handed over, once; empty when there were none. Clears the
// variable and closes the pipe.
std::string take_handover();

// A descriptor that a restart leaves open for the new process, in place of the one named before
// (-1: none): the loopback host's listening socket, so that the port is never free.
void pass_on(int fd);
// Forgets `fd` if it is the one passed on.
void stop_passing(int fd);

// Executes the recorded program with the recorded arguments. Every descriptor but 0, 1, 2, the
// hand-over pipe and the one passed on is closed on exec. Returns only on failure.
core::Result<void> restart(std::string_view handover = {});

}  // namespace qv::shell::restart
