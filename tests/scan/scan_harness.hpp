#pragma once
// A dispatcher with every command and a sink that records events and can cancel a task when
// the chosen event goes out, the way a user's Stop lands while results stream in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "core/json.hpp"
#include "core/task_registry.hpp"
#include "ipc/dispatcher.hpp"

namespace {

using qv::core::json;

class CancellingSink final : public qv::core::EventSink {
 public:
  // Cancels at the `cancel_at`-th event, counting only events named `only` when one is given.
  CancellingSink(std::uint32_t task, std::size_t cancel_at, std::string only = {})
      : task_(task), cancel_at_(cancel_at), only_(std::move(only)) {}
  void emit_raw(std::string_view event, std::string payload) noexcept override {
    rec.emit_raw(event, std::move(payload));
    if (!only_.empty() && event != only_) return;
    if (++count_ == cancel_at_) qv::core::cancel_task(task_);
  }
  qv::test::RecordingEventSink rec;

 private:
  std::uint32_t task_;
  std::size_t cancel_at_;
  std::string only_;
  std::atomic<std::size_t> count_{0};  // hashing emits from several threads
};

struct Harness {
  CancellingSink sink;
  qv::ipc::Dispatcher dispatcher{sink};
  explicit Harness(std::uint32_t task = 0, std::size_t cancel_at = 0, std::string only = {})
      : sink(task, cancel_at, std::move(only)) {
    qv::ipc::register_all_commands(dispatcher);
  }
  json ok(std::string_view name, const json& args) {
    auto out = dispatcher.call(name, qv::core::dump_compact(args));
    EXPECT_TRUE(out.ok) << out.text;
    return out.ok ? json::parse(out.text) : json();
  }
  std::string err(std::string_view name, const json& args) {
    auto out = dispatcher.call(name, qv::core::dump_compact(args));
    EXPECT_FALSE(out.ok) << out.text;
    return out.text;
  }
  std::vector<json> events(std::string_view name) const { return sink.rec.payloads(name); }
};

}  // namespace
