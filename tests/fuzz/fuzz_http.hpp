#pragma once
// Raw requests against a running loopback host, for the fuzz target and the corpus replay. An
// input is sent as the bytes of one connection, with "{PORT}" and "{KEY}" replaced by the host's
// port and session key so that the fuzzer can reach past the gate. Whatever the bytes, the host
// answers a well-formed status or nothing, stays up, never trades its token again, and answers
// nothing but the page and its files to a request that does not hold the key.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/http_host.hpp"

namespace qv::fuzz {

namespace http_detail {

inline void require(bool ok, const char* what, std::string_view request = {}, std::string_view reply = {}) {
  if (ok) return;
  const std::string req(request), rep(reply.substr(0, 400));
  std::fprintf(stderr, "broken invariant: %s\nrequest: %s\nreply: %s\n", what, req.c_str(), rep.c_str());
  std::abort();
}

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads what comes back until the host closes or has been quiet for
// `quiet_ms` (a reply that comes later is simply not looked at). Closing with a reset frees the
// host's side at once, whatever state it was in.
inline std::string exchange(int port, std::string_view request, int quiet_ms) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The end of the input is the end of what the client says: a finished request is answered
  // and closed at once, an unfinished one waits for the quiet limit.
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return reply;
}

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The request target's path of the first request on the connection, without its query.
inline std::string_view first_path(std::string_view request) {
  std::size_t sp = request.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = request.substr(sp + 1);
  return rest.substr(0, rest.find_first_of(" ?\r\n"));
}

class Host {
 public:
  static Host& get() {
    static Host h;
    return h;
  }
  ~Host() {
    host_->stop();
    thread_.join();
  }
  int port() const { return host_->port(); }
  const std::string& key() const { return key_; }

 private:
  Host() {
    // One small page, stored the way the program stores its front end.
    page_.resize(BrotliEncoderMaxCompressedSize(kPage.size()) + 16);
    std::size_t n = page_.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, kPage.size(),
                          reinterpret_cast<const uint8_t*>(kPage.data()), &n, reinterpret_cast<uint8_t*>(page_.data()));
    page_.resize(n);
    files_.push_back({"/index.html", reinterpret_cast<const unsigned char*>(page_.data()), page_.size(), kPage.size()});
    ctx_ = shell::build_app_context(files_);
    // The program's own limits: every input's connection is reset once looked at, so none waits
    // for a deadline, and a short head deadline would cut the liveness probe of a starved run.
    host_ = std::make_unique<shell::HttpHost>(ctx_, shell::HttpHostOptions{}, shell::HttpHostLimits{});
    // No commands: a command request is answered "not found" after the gate, which is all
    // this needs to tell what the gate let through.
    dispatcher_ = std::make_unique<ipc::Dispatcher>(*host_);
    host_->attach(*dispatcher_);
    require(host_->bind(), "the host binds a loopback port");
    thread_ = std::thread([this] { host_->run(); });
    std::string address = host_->address();
    std::string token = address.substr(address.find("token=") + 6);
    const std::string origin = "127.0.0.1:" + std::to_string(port());
    std::string head = "POST /session HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" + origin +
                       "\r\nX-QV-Token: " + token + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    std::string reply = exchange(port(), head, 5000);
    std::size_t at = reply.find("{\"key\":\"");
    require(reply.starts_with("HTTP/1.1 200") && at != std::string::npos, "the token is traded for a key", head, reply);
    key_ = reply.substr(at + 8, 64);
  }
  static constexpr std::string_view kPage = "<!doctype html><title>t</title>";
  std::string page_;
  std::vector<shell::EmbeddedFile> files_;
  shell::AppContext ctx_;
  std::unique_ptr<shell::HttpHost> host_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::thread thread_;
  std::string key_;
};

}  // namespace http_detail

inline void http_one(std::string_view input) {
  using namespace http_detail;
  static unsigned count = 0;
  Host& h = Host::get();
  const std::string port = std::to_string(h.port());
  std::string request = replace_all(replace_all(std::string(input), "{PORT}", port), "{KEY}", h.key());
  const std::string reply = exchange(h.port(), request, 30);

  if (!reply.empty()) {
    require(reply.size() >= 12 && reply.starts_with("HTTP/1.") && reply[8] == ' ', "a well-formed status line", request,
            reply);
    const int status = std::atoi(reply.substr(9, 3).c_str());
    require(status >= 100 && status <= 599, "a status code", request, reply);
    const std::string_view path = first_path(request);
    require(path != "/session" || status >= 300, "the token is never traded again", request, reply);
    const bool data = path.starts_with("/ipc/") || path.starts_with("/shell/") || path.starts_with("/__test/") ||
                      path == "/events" || path == "/asset";
    if (data && status < 300)
      require(request.find(h.key()) != std::string::npos, "data is answered only to a request with the key", request,
              reply);
  }

  // Now and then: a well-formed command still answers, so no input has stopped or filled it.
  if (++count % 64 == 0) {
    std::string probe = "POST /ipc/no_such_command HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" +
                        port + "\r\nX-QV-Session: " + h.key() + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
    // A long wait: on a loaded machine a low-priority run may get little CPU; a stuck host never answers.
    std::string answer = exchange(h.port(), probe, 20000);
    require(answer.starts_with("HTTP/1.1 200"), "the host still answers commands", probe, answer);
  }
}

}  // namespace qv::fuzz
