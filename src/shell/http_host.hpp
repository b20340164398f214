#pragma once
// The loopback HTTP host: the same page and the same command dispatcher as the window, for a
// browser on this machine. Bound to 127.0.0.1 only; a session key that the page keeps in its
// own storage guards every request for data (see README.md in this folder).
#include <memory>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "shell/app_context.hpp"

namespace qv::ipc {
class Dispatcher;
}

namespace qv::shell {

struct HttpHostOptions {
  int port = 0;  // 0: any free port
  bool test_hooks = false;
  // The state a previous process of this host handed over at a restart (see handover()): the
  // host comes back on the same port with the same token and session keys, so open pages keep
  // working. Empty: a fresh start.
  std::string resume;
};

// Limits of the server; the defaults are the program's.
struct HttpHostLimits {
  std::size_t max_body = 256u << 20;
  std::size_t max_header_lines = 100;
  std::size_t header_memory = 64u << 10;  // request line and header bytes of one connection
  unsigned head_seconds = 10;             // from connect (or the end of the last request) to a complete head
  unsigned idle_seconds = 60;             // no byte within a request
  unsigned max_connections = 512;
  unsigned max_connections_per_client = 384;
  // A local file that has not been opened, or has not given the next piece of its body, by
  // then is given up on (504, or the connection ends): a browser has six connections for the
  // page, and files of a share that stopped answering must not hold them all.
  unsigned file_wait_seconds = 10;
};

class HttpHost final : public core::EventSink {
 public:
  HttpHost(const AppContext& ctx, HttpHostOptions opts, HttpHostLimits limits = {});
  ~HttpHost() override;
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  // The dispatcher is built over this host (its event sink), so it is attached afterwards.
  void attach(ipc::Dispatcher& dispatcher);

  // Binds 127.0.0.1; false when the port cannot be had or the hand-over state is unreadable.
  bool bind();
  int port() const;
  // http://127.0.0.1:PORT/?token=<32 hex>, the one address that opens a session.
  std::string address() const;
  // Serves on the calling thread until stop(); returns false when serving failed.
  bool run();
  // Ends run() from any thread.
  void stop();

  // What a restarted program needs to serve the same pages: port, token, whether the token was
  // already exchanged, and the session keys. Secret: it travels only through an inherited pipe.
  std::string handover() const;

  void emit_raw(std::string_view event, std::string payload_json) noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
