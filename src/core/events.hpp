#pragma once
// Events from native work to every page. Both hosts implement EventSink; they marshal the
// payload to their own thread.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace qv::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is complete JSON text.
  virtual void emit_raw(std::string_view event, std::string payload_json) = 0;

  void emit(std::string_view event, const ojson& payload) { emit_raw(event, dump_compact(payload)); }
  void emit(std::string_view event, const json& payload) { emit_raw(event, dump_compact(payload)); }
};

class NullEventSink final : public EventSink {
 public:
  void emit_raw(std::string_view, std::string) override {}
};

// Keeps every event; for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  void emit_raw(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(json::parse(e.payload));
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

}  // namespace qv::core
