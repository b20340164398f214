/*
 * Collects emitted events under one mutex, so threads may emit while a test reads. Readers get
 * copies, which later emits or a clear() leave unchanged.
 */
#pragma once
// An event sink that keeps every event, for tests and benchmarks to look at afterwards.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace qv::test {

class RecordingEventSink final : public core::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  // The override is noexcept, so a failed allocation here drops the event instead of ending the
  // process.
  void emit_raw(std::string_view event, std::string payload_json) noexcept override {
    try {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::move(payload_json)});
    } catch (...) {
    }
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Keeps the order of emission; the result is empty when no event has that name.
  std::vector<core::json> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<core::json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(core::json::parse(e.payload));
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace qv::test
