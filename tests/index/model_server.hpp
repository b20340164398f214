#pragma once
// A loopback HTTP server that plays the model hub or its mirror, with scripted misbehaviour.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Deterministic bytes that differ between revisions.
inline std::string model_bytes(std::size_t n, unsigned revision = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u * revision;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct SeenRequest {
  std::string method, path, range, if_range;
};

class ModelServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit ModelServer(Handler h) : handler_(std::move(h)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      // The library would apply the Range header on its own; the scripts decide instead.
      const_cast<httplib::Request&>(req).ranges.clear();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.get_header_value("Range"), req.get_header_value("If-Range")});
        // A client stuck in a loop gets errors rather than endless bodies.
        if (seen_.size() > 40) {
          res.status = 500;
          return;
        }
      }
      handler_(req, res);
    };
    server_.Get(".*", route);
    // A kept-alive connection would hold stop() until the server's idle timeout.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so wait for it (bounded).
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // `host` "localhost" reaches the same server under another name, so that two servers can
  // stand for the hub and the mirror.
  std::string base(const char* host = "127.0.0.1") const { return "http://" + std::string(host) + ":" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> gets() const {
    std::vector<SeenRequest> out;
    for (auto& r : requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// How a served file answers Range requests.
enum class RangeMode {
  Honour,         // 206 from the asked offset, If-Range respected, 416 past the end
  Ignore,         // always the whole file with 200
  WrongStart,     // 206 that starts at 0 whatever was asked
  IgnoreIfRange,  // ranges honoured but If-Range not looked at
};

inline void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& content,
                       const std::string& etag, RangeMode mode = RangeMode::Honour) {
  if (!etag.empty()) res.set_header("ETag", etag);
  std::string range = req.get_header_value("Range");
  std::string if_range = req.get_header_value("If-Range");
  bool use_range = !range.empty() && mode != RangeMode::Ignore &&
                   (mode == RangeMode::IgnoreIfRange || if_range.empty() || if_range == etag);
  if (!use_range) {
    res.status = 200;
    res.set_content(content, "application/octet-stream");
    return;
  }
  std::size_t from = std::stoull(range.substr(6));
  if (mode == RangeMode::WrongStart) from = 0;
  if (from >= content.size()) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
    return;
  }
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                      std::to_string(content.size()));
  res.set_content(content.substr(from), "application/octet-stream");
}

}  // namespace qv::test
