#pragma once
// The loopback HTTP host: the same page and the same command dispatcher as the window, for a
// browser on this machine. Bound to 127.0.0.1 only; a session cookie obtained with the printed
// one-time address guards every request (see README.md in this folder).
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "ipc/events.hpp"
#include "shell/app_context.hpp"

namespace qv::ipc {
class Dispatcher;
}

namespace qv::shell {

struct HttpHostOptions {
  int port = 0;  // 0: any free port
  bool test_hooks = false;
  // The state a previous process of this host handed over at a restart (see handover()): its
  // port, token and session come back, so the open page keeps working.
  std::string resume;
};

class HttpHost final : public ipc::EventSink {
 public:
  HttpHost(const AppContext& ctx, HttpHostOptions opts);
  ~HttpHost() override;
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  // The dispatcher is built over this host (its event sink), so it is attached afterwards.
  void attach(ipc::Dispatcher& dispatcher);

  // Binds 127.0.0.1; false when the port cannot be had.
  bool bind();
  int port() const;
  // http://127.0.0.1:PORT/?token=<32 hex>, the one address that opens a session.
  std::string address() const;
  // Serves until stop(); returns false when serving failed.
  bool run();
  void stop();

  void emit_raw(std::string_view event, std::string payload_json) override;

  // Port, token and session as JSON text, for the process a restart starts.
  std::string handover() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
