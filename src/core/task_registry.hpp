#pragma once
// Cancellation of long scans: the front end picks an id, the scan registers it, cancel_task
// sets the scan's flag.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/lifetime.hpp"

namespace qv::core {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

CancelFlag register_task(std::uint32_t id);
void cancel_task(std::uint32_t id);

// True once the task's flag is set, and for every task once the program is shutting down.
inline bool is_cancelled(const CancelFlag& f) {
  return (f && f->load(std::memory_order_acquire)) || shutdown_requested();
}

}  // namespace qv::core
