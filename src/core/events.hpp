#pragma once
// Events from native work to every page. Both hosts implement EventSink; they marshal the
// payload to their own thread.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace qv::core {

// Emitting never throws: an event that cannot be delivered (no memory for its text, a host
// that is going away) is dropped, so that a worker never unwinds part-way through file work
// because a page was not told about it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is complete JSON text.
  virtual void emit_raw(std::string_view event, std::string payload_json) noexcept = 0;

  void emit(std::string_view event, const ojson& payload) noexcept {
    try {
      emit_raw(event, dump_compact(payload));
    } catch (...) {
    }
  }
  void emit(std::string_view event, const json& payload) noexcept {
    try {
      emit_raw(event, dump_compact(payload));
    } catch (...) {
    }
  }
};

class NullEventSink final : public EventSink {
 public:
  void emit_raw(std::string_view, std::string) noexcept override {}
};

}  // namespace qv::core
