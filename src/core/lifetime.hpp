#pragma once
// The end of the program's work. Command bodies and the background work they start (index
// builds, encrypted exports) hold an Activity while they run. When a host ends, shutdown is
// requested: long loops see it through shutdown_requested() (and through is_cancelled(), so
// every scan stops as if cancelled), and the start-up code waits, within a bound, until no
// activity is left before the hosts that receive their events and replies are destroyed.
#include <chrono>
#include <cstddef>

namespace qv::core {

// Counts one piece of running work for as long as it lives.
class Activity {
 public:
  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};

void request_shutdown();
bool shutdown_requested();

// Waits until no Activity is left or `bound` has passed; true when none is left.
bool wait_for_no_activity(std::chrono::milliseconds bound);
std::size_t running_activities();

}  // namespace qv::core
