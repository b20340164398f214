#include "shell/http_host.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/envelope.hpp"
#include "shell/local_file.hpp"
#include "shell/restart.hpp"
#include "shell/updater.hpp"

namespace qv::shell {

namespace {

constexpr std::size_t kMaxBody = 256u << 20;
// An event stream that falls this far behind is closed; the page's EventSource reconnects.
constexpr std::size_t kMaxQueuedEvents = 100000;
constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header, if any.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    auto item = header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// One thread that plays the event loop's part: synchronous commands run on it, one at a time.
class SerialLoop {
 public:
  SerialLoop() : thread_([this] { run(); }) {}
  ~SerialLoop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "event-loop");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

}  // namespace

// A secret handed over by the previous process, or a new one.
std::string resumed_secret(const core::json& resume, const char* key) {
  auto it = resume.is_object() ? resume.find(key) : resume.end();
  if (it != resume.end() && it->is_string() && it->get_ref<const std::string&>().size() == 32) return *it;
  return random_hex(16);
}

core::json parse_resume(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = core::parse_json(text);
  return j && j->is_object() ? *j : core::json();
}

struct HttpHost::Impl {
  const AppContext& ctx;
  HttpHostOptions opts;
  httplib::Server server;
  ipc::Dispatcher* dispatcher = nullptr;
  SerialLoop loop;
  int bound_port = -1;
  const core::json resume = parse_resume(opts.resume);
  const std::string token = resumed_secret(resume, "token");
  const std::string session = resumed_secret(resume, "session");
  std::string cookie_name;
  update::Service updates;

  std::mutex clients_mu;
  std::list<std::shared_ptr<EventClient>> clients;
  std::atomic<bool> stopping{false};

  // Test hooks.
  std::mutex hooks_mu;
  std::deque<core::json> folder_answers;

  std::mutex files_mu;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> file_cache;

  Impl(const AppContext& c, HttpHostOptions o, ipc::EventSink& sink)
      : ctx(c), opts(std::move(o)), updates(sink, c.version, restart::program_path()) {}

  std::shared_ptr<const std::string> file_content(const EmbeddedFile& f) {
    std::lock_guard lock(files_mu);
    auto it = file_cache.find(f.path);
    if (it != file_cache.end()) return it->second;
    auto raw = decompress(f);
    if (!raw) return nullptr;
    auto p = std::make_shared<const std::string>(std::move(*raw));
    file_cache.emplace(f.path, p);
    return p;
  }

  std::string expected_origin(const httplib::Request& req) const { return "http://" + req.get_header_value("Host"); }

  static void refuse(httplib::Response& res, int status, std::string_view why) {
    res.status = status;
    res.set_header("X-Content-Type-Options", kNoSniff);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(why), "text/plain; charset=utf-8");
  }

  void common_headers(httplib::Response& res) const {
    res.set_header("X-Content-Type-Options", kNoSniff);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  }

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(bound_port);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      refuse(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != expected_origin(req)) {
      refuse(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      refuse(res, 405, "method not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !req.has_header("Origin")) {
      refuse(res, 403, "origin required");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token)) {
        refuse(res, 403, "invalid token");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Set-Cookie", cookie_name + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
      common_headers(res);
      res.set_redirect("/", 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto cookie = cookie_value(req.get_header_value("Cookie"), cookie_name);
    if (!cookie || !same_secret(*cookie, session)) {
      refuse(res, 403, "no session: open the address that the program printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Runs a command through the dispatcher on the loop thread and waits for its one reply.
  std::string call_command(const std::string& name, const std::string& body) {
    if (!dispatcher) return reply_envelope(false, "the command layer is not ready");
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    loop.post([this, name, body, promise] {
      dispatcher->dispatch_or_reject(name, body, [promise](bool ok, std::string text) {
        promise->set_value(reply_envelope(ok, text));
      });
    });
    return fut.get();
  }

  std::string shell_op(const std::string& op, const std::string& body) {
    if (op == "show" || op == "set_title") return reply_envelope(true, "null");
    if (op == "dialog_open") {
      // The browser has no native folder picker: the page shows its own chooser, unless a
      // test has queued the answer.
      std::lock_guard lock(hooks_mu);
      if (opts.test_hooks && !folder_answers.empty()) {
        core::json answer = folder_answers.front();
        folder_answers.pop_front();
        return reply_envelope(true, core::dump_compact(core::json{{"answered", true}, {"path", answer}}));
      }
      return reply_envelope(true, R"({"answered":false})");
    }
    if (op == "update_check") return reply_envelope(true, core::dump_compact(updates.check()));
    if (op == "update_install") {
      auto r = updates.install();
      return r ? reply_envelope(true, "null") : reply_envelope(false, r.error());
    }
    if (op == "restart") {
      // The reply goes out first; the page then waits for the new process on the same port.
      std::thread([state = handover()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto r = restart::restart(state);
        std::cerr << r.error() << std::endl;
      }).detach();
      return reply_envelope(true, "null");
    }
    (void)body;
    return reply_envelope(false, "shell operation " + op + " not allowed");
  }

  void serve_embedded(const httplib::Request& req, httplib::Response& res, std::string_view path) {
    const EmbeddedFile* f = find_embedded(ctx.files, path);
    if (!f) {
      refuse(res, 404, "not found");
      return;
    }
    auto content = file_content(*f);
    if (!content) {
      refuse(res, 500, "damaged embedded file");
      return;
    }
    common_headers(res);
    res.set_header("Content-Security-Policy", ctx.http_csp);
    (void)req;
    res.set_content(*content, std::string(content_type_for(path)));
  }

  void serve_local(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    // The server library would apply the Range header a second time, and it drops the
    // connection on a range that runs past the end; the range is resolved here instead. The
    // request object belongs to the server, which reads `ranges` only after this handler.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto file = std::make_shared<LocalFile>(open_local_file(req.get_param_value("path"), range));
    common_headers(res);
    res.set_header("Content-Security-Policy", kLocalFileCsp);
    res.set_header("Accept-Ranges", "bytes");
    if (file->status != 200 && file->status != 206) {
      if (!file->content_range.empty()) res.set_header("Content-Range", file->content_range);
      refuse(res, file->status, file->error);
      return;
    }
    res.status = file->status;
    if (file->status == 206) res.set_header("Content-Range", file->content_range);
    res.set_content_provider(
        static_cast<size_t>(file->length), file->content_type,
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          std::size_t want = std::min(length, sizeof buf);
          ssize_t n = ::pread(file->fd, buf, want, static_cast<off_t>(file->offset + offset));
          if (n <= 0) return false;
          return sink.write(buf, static_cast<size_t>(n));
        });
  }

  void serve_events(httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    client->queue.push_back("event: ready\ndata: {}\n\n");
    {
      std::lock_guard lock(clients_mu);
      clients.push_back(client);
    }
    common_headers(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mu);
            client->cv.wait_for(lock, kHeartbeat, [&] { return client->closed || !client->queue.empty(); });
            if (client->closed || stopping) {
              sink.done();
              return true;
            }
            batch.swap(client->queue);
          }
          if (batch.empty()) return sink.write(": keep-alive\n\n", 14);
          std::string out;
          for (auto& m : batch) out += m;
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) {
          std::lock_guard lock(clients_mu);
          clients.remove(client);
        });
  }

  // Replies carry an explicit charset. Besides being exact, this keeps the HTTP library from
  // brotli-compressing them at its top quality, which took over 20 s for a 100,000-entry listing;
  // on loopback compression gains nothing.
  static constexpr const char* kJsonType = "application/json; charset=utf-8";

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) { serve_embedded(req, res, ctx.window.entry); });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) { serve_events(res); });
    server.Get("/asset", [this](const httplib::Request& req, httplib::Response& res) { serve_local(req, res); });
    server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      common_headers(res);
      res.set_content(call_command(req.matches[1].str(), req.body), kJsonType);
    });
    server.Post(R"(/shell/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      common_headers(res);
      res.set_content(shell_op(req.matches[1].str(), req.body), kJsonType);
    });
    if (opts.test_hooks) test_routes();
    // Everything else that the page loads is one of the embedded files.
    server.Get(R"(/.+)", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/contract.html" && !opts.test_hooks) {
        refuse(res, 404, "not found");
        return;
      }
      serve_embedded(req, res, req.path);
    });
  }

  void test_routes() {
    auto body_json = [](const httplib::Request& req) -> core::json {
      auto parsed = core::parse_json(req.body.empty() ? "null" : req.body);
      return parsed ? *parsed : core::json();
    };
    server.Post("/__test/emit", [this, body_json](const httplib::Request& req, httplib::Response& res) {
      core::json b = body_json(req);
      if (!b.is_object() || !b.contains("event") || !b["event"].is_string()) {
        refuse(res, 400, "expected {event, payload}");
        return;
      }
      emit(b["event"].get<std::string>(), b.value("payload", core::json()));
      res.set_content(reply_envelope(true, "null"), kJsonType);
    });
    server.Post("/__test/folder_answer", [this, body_json](const httplib::Request& req, httplib::Response& res) {
      core::json b = body_json(req);
      std::lock_guard lock(hooks_mu);
      folder_answers.push_back(b.is_object() ? b.value("path", core::json()) : core::json());
      res.set_content(reply_envelope(true, "null"), kJsonType);
    });
    server.Post("/__test/update_settings", [this, body_json](const httplib::Request& req, httplib::Response& res) {
      core::json b = body_json(req);
      auto text = [&](const char* k) { return b.is_object() && b.value(k, core::json()).is_string() ? b[k].get<std::string>() : ""; };
      auto r = updates.set_test_settings(text("host"), text("publicKey"));
      if (!r) return refuse(res, 400, r.error());
      res.set_content(reply_envelope(true, "null"), kJsonType);
    });
  }

  std::string handover() const {
    return core::dump_compact(core::json{{"port", bound_port}, {"token", token}, {"session", session}});
  }

  void emit(std::string_view event, const core::json& payload) {
    publish(event_message(event, core::dump_compact(payload)));
  }

  void publish(const std::string& message) {
    std::string frame = "data: " + message + "\n\n";
    std::lock_guard lock(clients_mu);
    for (auto& c : clients) {
      {
        std::lock_guard cl(c->mu);
        if (c->queue.size() >= kMaxQueuedEvents) {
          c->closed = true;
        } else {
          c->queue.push_back(frame);
        }
      }
      c->cv.notify_one();
    }
  }
};

HttpHost::HttpHost(const AppContext& ctx, HttpHostOptions opts)
    : impl_(std::make_unique<Impl>(ctx, std::move(opts), *this)) {
  impl_->server.set_payload_max_length(kMaxBody);
  // Every open page holds one thread for its event stream.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl_->routes();
}

HttpHost::~HttpHost() { stop(); }

void HttpHost::attach(ipc::Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

bool HttpHost::bind() {
  if (auto p = impl_->resume.is_object() ? impl_->resume.find("port") : impl_->resume.end();
      p != impl_->resume.end() && p->is_number_integer()) {
    // The port the page knows; the old process may take a moment to let it go.
    for (int i = 0; i < 50; ++i) {
      if (impl_->server.bind_to_port("127.0.0.1", p->get<int>())) {
        impl_->bound_port = p->get<int>();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (impl_->opts.port == 0) {
    impl_->bound_port = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    impl_->bound_port = impl_->server.bind_to_port("127.0.0.1", impl_->opts.port) ? impl_->opts.port : -1;
  }
  if (impl_->bound_port <= 0) return false;
  // Cookies are not kept apart by port; the name is, so two hosts on one machine do not
  // overwrite each other's session.
  impl_->cookie_name = "qv_session_" + std::to_string(impl_->bound_port);
  return true;
}

int HttpHost::port() const { return impl_->bound_port; }

std::string HttpHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->token;
}

bool HttpHost::run() { return impl_->server.listen_after_bind(); }

void HttpHost::stop() {
  impl_->stopping = true;
  {
    std::lock_guard lock(impl_->clients_mu);
    for (auto& c : impl_->clients) {
      {
        std::lock_guard cl(c->mu);
        c->closed = true;
      }
      c->cv.notify_all();
    }
  }
  impl_->server.stop();
}

std::string HttpHost::handover() const { return impl_->handover(); }

void HttpHost::emit_raw(std::string_view event, std::string payload_json) {
  impl_->publish(event_message(event, payload_json));
}

}  // namespace qv::shell
