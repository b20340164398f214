/*
 * Keeps a process-wide count of live Activity objects beside a separate stop flag. Requesting
 * shutdown only sets the flag; it neither wakes waiters nor bars new activities, so the wait
 * relies on running work polling the flag and ending.
 */
#include "core/lifetime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/testing.hpp"

namespace qv::core {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  std::atomic<bool> stopping{false};
};

// Never destroyed: detached work may still end after main() has returned.
State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace

Activity::Activity() {
  std::lock_guard lock(state().mu);
  ++state().running;
}

Activity::~Activity() {
  std::lock_guard lock(state().mu);
  if (--state().running == 0) state().idle.notify_all();
}

void request_shutdown() { state().stopping.store(true, std::memory_order_release); }

bool shutdown_requested() { return state().stopping.load(std::memory_order_acquire); }

bool wait_for_no_activity(std::chrono::milliseconds bound) {
  std::unique_lock lock(state().mu);
  // The count is tested before sleeping, so with nothing running this returns true at once, even
  // for a zero bound.
  return state().idle.wait_for(lock, bound, [] { return state().running == 0; });
}

std::size_t running_activities() {
  std::lock_guard lock(state().mu);
  return state().running;
}

void reset_shutdown_for_tests() { state().stopping.store(false, std::memory_order_release); }

}  // namespace qv::core
