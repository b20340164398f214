#pragma once
// The desktop window: GTK 3 + WebKitGTK 4.1. The page is served from the embedded files under
// the application scheme, local media under the asset scheme; commands arrive through a script
// message handler with reply and events go out through evaluated script.
#include <memory>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "shell/app_context.hpp"

namespace qv::ipc {
class Dispatcher;
}

namespace qv::shell {

struct WindowHostOptions {
  bool test_hooks = false;
  std::string start_page;         // test hooks only: another embedded page instead of the entry page
};

class WindowHost final : public core::EventSink {
 public:
  // Call after gtk_init_check succeeded.
  WindowHost(const AppContext& ctx, WindowHostOptions opts);
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  void attach(ipc::Dispatcher& dispatcher);
  // Creates the hidden window, loads the page and runs the loop until the window closes.
  int run();
  // Closes the window as its close button does, from any thread.
  void close();

  void emit_raw(std::string_view event, std::string payload_json) noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
