#pragma once
// Test hooks of core. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <cstddef>
#include <functional>

namespace qv::core {

// Clears a requested shutdown, so that a test can shut down and then go on in the same process.
void reset_shutdown_for_tests();

// Whether the task registry has been created; cancelling before any registration must not
// create it.
bool task_registry_exists();

// The rename call used to place items; tests swap it to play a file system that refuses
// RENAME_NOREPLACE. Same contract as renameat2.
using RenameCall = int (*)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
void set_rename_call(RenameCall fn);  // nullptr restores the system call

// Called by a JsonStore after its temporary file is written and synced, before the rename; tests
// use it to stand in for a crash at that point.
inline std::function<void()> json_store_before_rename_hook;

// Called by a MoveBatch after each item it moved, with the number moved so far, before the
// item's group is carried; tests stop the process there.
inline std::function<void(std::size_t moved)> move_batch_after_move_hook;

}  // namespace qv::core
