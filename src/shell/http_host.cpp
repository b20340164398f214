#include "shell/http_host.hpp"

// libmicrohttpd runs every connection from one event loop (ours, below): a slow or idle client
// costs a socket and a little memory, never a thread. Commands and event streams are suspended
// connections that are resumed when their reply or their next event is ready.
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/socket_owner.hpp"
#include "shell/envelope.hpp"
#include "shell/local_file.hpp"
#include "shell/restart.hpp"
#include "shell/updater.hpp"

namespace qv::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A stream that falls this far behind is closed; the page's EventSource reconnects.
constexpr std::size_t kMaxStreamBacklog = 64u << 20;
constexpr const char* kSessionHeader = "X-QV-Session";
constexpr const char* kSessionParam = "session";
constexpr const char* kTokenHeader = "X-QV-Token";
constexpr const char* kJsonType = "application/json; charset=utf-8";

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
  return core::to_hex({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hex(std::string_view s, std::size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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

// Resumptions asked for by other threads, carried out by the server loop. Shared with replies
// that may still arrive after the host is gone.
struct Wakeups {
  // Events published so far: a command's reply tells how many came before it, so that the page
  // can hold the reply until its stream has delivered them, as the window does by order alone.
  std::atomic<std::uint64_t> events{0};
  std::mutex mu;
  std::vector<MHD_Connection*> resume;
  int efd = -1;
  bool open = true;
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
  }
  void ask_resume(MHD_Connection* c) {
    std::lock_guard lock(mu);
    if (!open) return;
    resume.push_back(c);
    wake();
  }
  ~Wakeups() {
    if (efd >= 0) ::close(efd);
  }
};

// One TCP connection, for the head deadline.
struct Conn {
  int fd = -1;
  Clock::time_point waiting_since;  // when the head now awaited began
  bool in_request = false;
  bool cut = false;
};

// A command waiting for its reply while its connection is suspended.
struct PendingReply {
  std::mutex mu;
  bool done = false;
  // The whole envelope of a failure; the bare value of a success, sent inside its envelope.
  bool ok = false;
  std::string envelope;
  std::uint64_t events_before = 0;
};

// One open event stream.
struct Stream {
  std::mutex mu;
  std::string backlog;  // frames not yet handed to the server
  bool closed = false;
  bool suspended = false;
  MHD_Connection* conn = nullptr;
  int fd = -1;
};

// A local file opened on the local-file pool while its connection waits suspended.
struct OpeningFile {
  explicit OpeningFile(std::string_view path) : lane(path) {}
  const LocalFileLane lane;
  std::mutex mu;
  bool done = false;
  LocalFile file;
  std::string first;  // the first piece of the body, read with the opening
  bool read_failed = false;
  bool gone = false;  // given up on first (client gone, or too long); nobody wakes the connection any more
};

// Bytes of a local file read at a time. The connection waits suspended while a piece is read,
// and the next piece is read while this one goes out.
constexpr std::size_t kFilePiece = 256u << 10;

// A local file's body, read on the local-file pool a piece at a time, so that a file system
// that stops answering in the middle of a video holds up this one answer only. The descriptor
// is closed there as well: closing a file on a share waits for its server too.
struct FileBody {
  explicit FileBody(const LocalFileLane& l) : lane(l) {}
  const LocalFileLane lane;
  std::mutex mu;
  int fd = -1;
  std::uint64_t next = 0;  // offset of the next read
  std::uint64_t left = 0;  // bytes not read yet
  std::string piece;       // read, not all handed to the server yet
  std::size_t taken = 0;
  bool reading = false;
  bool failed = false;
  bool waiting = false;  // the connection is suspended until the read in progress ends
  bool gone = false;     // given up on while the connection waited (client gone, or too long)
  MHD_Connection* conn = nullptr;
  std::weak_ptr<Wakeups> wakeups;

  ~FileBody() {
    if (fd >= 0) ::close(fd);
  }
  // Takes a piece read (or its failure); with mu held.
  void took(std::optional<std::string> got) {
    if (!got || got->empty()) {
      // The file ended before its size said: the answer cannot be completed.
      failed = true;
      return;
    }
    next += got->size();
    left -= std::min<std::uint64_t>(left, got->size());
    piece = std::move(*got);
    taken = 0;
  }
  // Reads the next piece off the loop; with mu held.
  static void read_next(const std::shared_ptr<FileBody>& b) {
    b->reading = true;
    b->lane.post([b, at = b->next, want = static_cast<std::size_t>(std::min<std::uint64_t>(b->left, kFilePiece))] {
      {
        std::lock_guard lock(b->mu);
        if (b->gone) return;
      }
      auto got = read_local_file(b->fd, at, want);
      MHD_Connection* resume = nullptr;
      {
        std::lock_guard lock(b->mu);
        b->reading = false;
        b->took(std::move(got));
        if (b->waiting) resume = b->conn;
        b->waiting = false;
      }
      if (resume)
        if (auto w = b->wakeups.lock()) w->ask_resume(resume);
    });
  }
};

enum class Route { None, Page, Session, Ipc, Shell, Events, Asset, TestHook };

// One HTTP request.
struct Request {
  Route route = Route::None;
  std::string name;  // command, window operation or hook
  std::string body;
  bool head_checked = false;
  bool refused = false;
  bool suspended = false;
  std::shared_ptr<PendingReply> pending;
  std::shared_ptr<OpeningFile> opening;
};

struct HeaderCount {
  std::size_t lines = 0, host = 0, origin = 0;
};

MHD_Result count_header(void* cls, MHD_ValueKind, const char* key, const char*) {
  auto* c = static_cast<HeaderCount*>(cls);
  ++c->lines;
  if (strcasecmp(key, "Host") == 0) ++c->host;
  if (strcasecmp(key, "Origin") == 0) ++c->origin;
  return MHD_YES;
}

std::optional<std::string> header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A query argument with its full length (a value may hold a NUL); none when absent.
std::optional<std::string> query_arg(MHD_Connection* c, const char* name) {
  const char* v = nullptr;
  size_t n = 0;
  if (MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, name, std::strlen(name), &v, &n) != MHD_YES) return std::nullopt;
  return std::string(v ? v : "", v ? n : 0);
}

// Names this process among the ones a restart runs on the same socket: the page reloads only
// once another one answers. Not a secret.
const std::string& process_instance() {
  static const std::string instance = random_hex(8);
  return instance;
}

void add_common_headers(MHD_Response* r) {
  MHD_add_response_header(r, "X-QV-Instance", process_instance().c_str());
  MHD_add_response_header(r, "X-Content-Type-Options", kNoSniff);
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
}

MHD_Result send_text(MHD_Connection* c, unsigned status, std::string_view body, const char* type,
                     std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  add_common_headers(r);
  MHD_add_response_header(r, "Content-Type", type);
  for (const auto& [k, v] : extra) MHD_add_response_header(r, k, v.c_str());
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// A command's reply. A success's value (a listing can be megabytes) is handed to the server
// between the envelope's two ends rather than copied into one buffer.
MHD_Result send_reply(MHD_Connection* c, bool ok, std::unique_ptr<std::string> body, std::uint64_t events_before) {
  const std::string events = std::to_string(events_before);
  if (!ok) return send_text(c, 200, *body, kJsonType, {{"X-QV-Events", events}});
  if (body->empty()) *body = "null";
  const MHD_IoVec parts[3] = {{kReplyOkHead.data(), kReplyOkHead.size()},
                              {body->data(), body->size()},
                              {kReplyOkTail.data(), kReplyOkTail.size()}};
  MHD_Response* r = MHD_create_response_from_iovec(
      parts, 3, [](void* cls) { delete static_cast<std::string*>(cls); }, body.get());
  if (!r) return MHD_NO;
  body.release();
  add_common_headers(r);
  MHD_add_response_header(r, "Content-Type", kJsonType);
  MHD_add_response_header(r, "X-QV-Events", events.c_str());
  MHD_Result queued = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return queued;
}

MHD_Result refuse(MHD_Connection* c, unsigned status, std::string_view why) {
  return send_text(c, status, why, "text/plain; charset=utf-8");
}

// The address of a listening socket of 127.0.0.1; none for anything else.
std::optional<sockaddr_in> loopback_listener(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || alen != sizeof a || a.sin_family != AF_INET ||
      a.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return std::nullopt;
  return a;
}

}  // namespace

struct HttpHost::Impl {
  const AppContext& ctx;
  HttpHostOptions opts;
  HttpHostLimits limits;
  ipc::Dispatcher* dispatcher = nullptr;
  SerialLoop loop;

  MHD_Daemon* daemon = nullptr;
  int bound_port = -1;
  // Ours from bind() on; the daemon closes it when it stops. A restart passes it on.
  int listen_fd = -1;
  sockaddr_in listen_addr{};
  const uid_t user = ::geteuid();
  std::string token = random_hex(16);
  std::atomic<bool> token_used{false};
  std::vector<std::string> session_keys{random_hex(32)};

  std::shared_ptr<Wakeups> wakeups = std::make_shared<Wakeups>();
  int epfd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};

  // Server-loop state: touched only from the loop thread (MHD callbacks run there).
  std::set<Conn*> conns;
  std::set<MHD_Connection*> suspended_commands;
  // Connections suspended while the local-file pool opens or reads their file, which may never
  // happen: a suspended connection is not watched by the server, so their sockets are, and a
  // client that goes away, or a file that takes too long, releases its connection. The function
  // takes the waking over from the pool (true), unless the pool woke the connection already.
  struct FileWait {
    int fd = -1;
    Clock::time_point since;
    std::function<bool()> give_up;
  };
  std::map<MHD_Connection*, FileWait> file_waits;

  std::mutex streams_mu;
  std::list<std::shared_ptr<Stream>> streams;

  // Test hooks.
  std::mutex hooks_mu;
  std::deque<core::json> folder_answers;

  std::mutex files_mu;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> file_cache;

  // Shared with the update check or install running off the loop.
  std::shared_ptr<update::Service> updates;

  Impl(const AppContext& c, HttpHostOptions o, HttpHostLimits l, core::EventSink& sink)
      : ctx(c),
        opts(std::move(o)),
        limits(l),
        updates(std::make_shared<update::Service>(sink, c.version, restart::program_path())) {
    wakeups->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (wakeups->efd < 0 || epfd < 0) throw std::runtime_error("cannot create the server's event loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeups->efd, &ev);
  }
  ~Impl() {
    if (epfd >= 0) ::close(epfd);
    restart::stop_passing(listen_fd);
  }

  // ---- hand-over -------------------------------------------------------------------------

  std::string handover() const {
    core::json j = {{"port", bound_port}, {"token", token}, {"exchanged", token_used.load()}, {"keys", session_keys},
                    {"listen", listen_fd}};
    return core::dump_compact(j);
  }

  bool restore(std::string_view bytes) {
    auto parsed = core::parse_json(bytes);
    if (!parsed || !parsed->is_object()) return false;
    const core::json& j = *parsed;
    if (!j.contains("port") || !j["port"].is_number_unsigned() || j["port"].get<unsigned>() == 0 ||
        j["port"].get<unsigned>() > 65535)
      return false;
    if (!j.contains("token") || !j["token"].is_string() || !is_hex(j["token"].get<std::string>(), 32)) return false;
    if (!j.contains("exchanged") || !j["exchanged"].is_boolean()) return false;
    if (!j.contains("keys") || !j["keys"].is_array() || j["keys"].empty()) return false;
    std::vector<std::string> keys;
    for (const auto& k : j["keys"]) {
      if (!k.is_string() || !is_hex(k.get<std::string>(), 64)) return false;
      keys.push_back(k.get<std::string>());
    }
    opts.port = j["port"].get<int>();
    // The listening socket itself, inherited across the exec. Without it (a hand-over from an
    // earlier version) the port is bound again.
    if (j.contains("listen") && j["listen"].is_number_integer()) {
      int fd = j["listen"].get<int>();
      auto a = fd > 2 ? loopback_listener(fd) : std::nullopt;
      if (a && ntohs(a->sin_port) == opts.port) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        listen_fd = fd;
      }
    }
    token = j["token"].get<std::string>();
    token_used = j["exchanged"].get<bool>();
    session_keys = std::move(keys);
    return true;
  }

  // ---- the gate --------------------------------------------------------------------------

  bool has_session(MHD_Connection* c, bool param_allowed) const {
    auto given = header(c, kSessionHeader);
    if (!given && param_allowed) given = query_arg(c, kSessionParam);
    if (!given) return false;
    bool ok = false;
    for (const auto& k : session_keys) ok |= same_secret(*given, k);
    return ok;
  }

  static Route route_of(std::string_view method, std::string_view url, std::string& name) {
    auto tail = [&](std::string_view prefix) {
      if (!url.starts_with(prefix) || url.size() == prefix.size()) return false;
      name = std::string(url.substr(prefix.size()));
      return true;
    };
    if (method == "POST") {
      if (url == "/session") return Route::Session;
      if (tail("/ipc/")) return Route::Ipc;
      if (tail("/shell/")) return Route::Shell;
      if (tail("/__test/")) return Route::TestHook;
      return Route::None;
    }
    if (url == "/events") return Route::Events;
    if (url == "/asset") return Route::Asset;
    return Route::Page;
  }

  // Everything about a request that its head decides. Returns true when the request was
  // answered (refused, or the token exchanged); nothing else answers before this.
  bool gate(MHD_Connection* c, std::string_view method, Request& req, MHD_Result& result) {
    auto no = [&](unsigned status, std::string_view why) {
      req.refused = true;
      result = refuse(c, status, why);
      return true;
    };
    if (method != "GET" && method != "HEAD" && method != "POST") return no(405, "method not allowed");
    HeaderCount count;
    MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &count);
    if (count.lines > limits.max_header_lines) return no(431, "too many header lines");
    if (count.host != 1) return no(count.host == 0 ? 403 : 400, count.host == 0 ? "forbidden host" : "duplicate Host header");
    if (count.origin > 1) return no(400, "duplicate Origin header");
    const std::string port = std::to_string(bound_port);
    const std::string host = header(c, "Host").value_or("");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return no(403, "forbidden host");
    auto origin = header(c, "Origin");
    if (origin && *origin != "http://" + host) return no(403, "forbidden origin");
    if (method == "POST" && !origin) return no(403, "origin required");
    if (header(c, "Content-Encoding")) return no(415, "encoded request bodies are not accepted");
    if (auto len = header(c, "Content-Length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec != std::errc() || p != len->data() + len->size()) return no(400, "bad Content-Length");
      if (n > limits.max_body) return no(413, "request body too large");
    }
    if (method != "POST" && (header(c, "Content-Length").value_or("0") != "0" || header(c, "Transfer-Encoding")))
      return no(400, "unexpected request body");
    if (req.route == Route::None) return no(404, "not found");
    if (req.route == Route::TestHook && !opts.test_hooks) return no(404, "not found");
    if (req.route == Route::Page) return false;  // the page's own files carry no secret
    if (req.route == Route::Session) {
      // The one request without the session key: the page opened from the printed address
      // trades its token, once, and gets the key in the body, never in an address. Whatever
      // another server left in this origin's storage (a service worker above all) goes.
      auto t = header(c, kTokenHeader);
      if (!t || !same_secret(*t, token)) return no(403, "invalid token");
      bool expected = false;
      if (!token_used.compare_exchange_strong(expected, true))
        return no(403, "this address was already used; open the program's page from the browser that used it");
      req.refused = true;
      result = send_text(c, 200, core::dump_compact(core::json{{"key", session_keys.front()}}), kJsonType,
                         {{"Clear-Site-Data", "\"storage\""}});
      return true;
    }
    bool param_allowed = req.route == Route::Events || req.route == Route::Asset;
    if (!has_session(c, param_allowed)) return no(403, "no session: open the address that the program printed");
    return false;
  }

  // ---- answers ---------------------------------------------------------------------------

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

  MHD_Result serve_embedded(MHD_Connection* c, std::string_view path) {
    if (path == "/") path = ctx.window.entry;
    if (path == "/contract.html" && !opts.test_hooks) return refuse(c, 404, "not found");
    const EmbeddedFile* f = find_embedded(ctx.files, path);
    if (!f) return refuse(c, 404, "not found");
    auto content = file_content(*f);
    if (!content) return refuse(c, 500, "damaged embedded file");
    // The cache keeps the bytes for the host's lifetime.
    MHD_Response* r = MHD_create_response_from_buffer(content->size(), const_cast<char*>(content->data()), MHD_RESPMEM_PERSISTENT);
    add_common_headers(r);
    MHD_add_response_header(r, "Content-Type", std::string(content_type_for(path)).c_str());
    MHD_add_response_header(r, "Content-Security-Policy", ctx.http_csp.c_str());
    MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ok;
  }

  // Opens the file on the local-file pool, the connection suspended meanwhile; once woken with
  // the file, answers.
  MHD_Result serve_local(MHD_Connection* c, Request& req) {
    if (!req.opening) {
      if (stopping) return refuse(c, 503, "the program is closing");
      auto path = query_arg(c, "path").value_or("");
      req.opening = std::make_shared<OpeningFile>(path);
      auto range = header(c, "Range");
      watch_file_wait(c, [opening = req.opening] {
        std::lock_guard lock(opening->mu);
        if (opening->done) return false;
        opening->gone = true;
        return true;
      });
      req.opening->lane.post([opening = req.opening, path = std::move(path), range = std::move(range),
                              wake = suspend(c, req)] {
        {
          // Given up on while queued: the file is not even opened.
          std::lock_guard lock(opening->mu);
          if (opening->gone) return;
        }
        LocalFile file = open_local_file(path, range);
        std::optional<std::string> first;
        if (file.status == 200 || file.status == 206)
          first = read_local_file(file.fd, file.offset, static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kFilePiece)));
        {
          std::lock_guard lock(opening->mu);
          if (opening->gone) return;  // the file is closed here, with `file`
          opening->file = std::move(file);
          opening->read_failed = !first;
          if (first) opening->first = std::move(*first);
          opening->done = true;
        }
        wake();
      });
      return MHD_YES;
    }
    std::unique_lock lock(req.opening->mu);
    LocalFile& file = req.opening->file;
    if (req.opening->gone) {
      // Given up on: the client went away (and the answer goes nowhere), or the file took too long.
      file.status = 504;
      file.error = "asset protocol: the file does not answer";
    } else if (!req.opening->done) {
      return MHD_YES;  // woken for the host's stop
    }
    const std::initializer_list<std::pair<const char*, std::string>> policy = {
        {"Content-Security-Policy", kLocalFileCsp},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Accept-Ranges", "bytes"}};
    if (file.status != 200 && file.status != 206) {
      MHD_Response* r = MHD_create_response_from_buffer(file.error.size(), file.error.data(), MHD_RESPMEM_MUST_COPY);
      add_common_headers(r);
      MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
      for (const auto& [k, v] : policy) MHD_add_response_header(r, k, v.c_str());
      if (!file.content_range.empty()) MHD_add_response_header(r, "Content-Range", file.content_range.c_str());
      MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(file.status), r);
      MHD_destroy_response(r);
      return ok;
    }
    // The body owns the descriptor from here on, and it is closed on the pool.
    auto body = std::make_shared<FileBody>(req.opening->lane);
    body->fd = file.release_fd();
    body->next = file.offset;
    body->left = file.length;
    body->conn = c;
    body->wakeups = wakeups;
    if (req.opening->read_failed) body->failed = true;
    else if (file.length > 0) body->took(std::move(req.opening->first));
    auto* holder = new std::pair<Impl*, std::shared_ptr<FileBody>>(this, body);
    MHD_Response* r = MHD_create_response_from_callback(file.length, 64 * 1024, read_file_body, holder, free_file_body);
    if (!r) {
      free_file_body(holder);
      return MHD_NO;
    }
    add_common_headers(r);
    MHD_add_response_header(r, "Content-Type", file.content_type.c_str());
    for (const auto& [k, v] : policy) MHD_add_response_header(r, k, v.c_str());
    if (file.status == 206) MHD_add_response_header(r, "Content-Range", file.content_range.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(file.status), r);
    MHD_destroy_response(r);
    return ok;
  }

  static ssize_t read_file_body(void* cls, uint64_t, char* buf, size_t max) {
    auto* holder = static_cast<std::pair<Impl*, std::shared_ptr<FileBody>>*>(cls);
    Impl& self = *holder->first;
    const std::shared_ptr<FileBody>& b = holder->second;
    std::lock_guard lock(b->mu);
    if (b->taken < b->piece.size()) {
      std::size_t n = std::min(max, b->piece.size() - b->taken);
      std::memcpy(buf, b->piece.data() + b->taken, n);
      b->taken += n;
      if (b->taken == b->piece.size() && b->left > 0 && !b->reading && !b->failed) FileBody::read_next(b);
      return static_cast<ssize_t>(n);
    }
    if (b->failed || b->gone || self.stopping) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (b->left == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing read yet: the connection leaves the loop until the read in progress ends.
    if (!b->reading) FileBody::read_next(b);
    b->waiting = true;
    self.suspended_commands.insert(b->conn);
    self.watch_file_wait(b->conn, [weak = std::weak_ptr<FileBody>(b)] {
      auto body = weak.lock();
      if (!body) return false;
      std::lock_guard lock(body->mu);
      if (!body->waiting) return false;
      body->waiting = false;
      body->gone = true;
      return true;
    });
    MHD_suspend_connection(b->conn);
    return 0;
  }

  static void free_file_body(void* cls) {
    auto* holder = static_cast<std::pair<Impl*, std::shared_ptr<FileBody>>*>(cls);
    std::shared_ptr<FileBody> body = std::move(holder->second);
    delete holder;
    {
      std::lock_guard lock(body->mu);
      body->waiting = false;
    }
    // The last owner closes the descriptor: a read in progress, or this job.
    const LocalFileLane lane = body->lane;
    lane.post([body = std::move(body)]() mutable { body.reset(); });
  }

  static ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto* holder = static_cast<std::pair<Impl*, std::shared_ptr<Stream>>*>(cls);
    Impl& self = *holder->first;
    Stream& s = *holder->second;
    std::lock_guard lock(s.mu);
    if (s.closed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!s.backlog.empty()) {
      std::size_t n = std::min(max, s.backlog.size());
      std::memcpy(buf, s.backlog.data(), n);
      s.backlog.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    // Nothing to send: the connection leaves the loop until the next event, and its socket is
    // watched so that a closed page releases it at once.
    s.suspended = true;
    MHD_suspend_connection(s.conn);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.ptr = &s;
    ::epoll_ctl(self.epfd, EPOLL_CTL_ADD, s.fd, &ev);
    return 0;
  }

  static void free_stream(void* cls) {
    auto* holder = static_cast<std::pair<Impl*, std::shared_ptr<Stream>>*>(cls);
    {
      std::lock_guard lock(holder->first->streams_mu);
      holder->first->streams.remove(holder->second);
    }
    delete holder;
  }

  MHD_Result serve_events(MHD_Connection* c) {
    auto s = std::make_shared<Stream>();
    s->conn = c;
    s->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
    {
      // The ready message says how many events came before the stream: those it will not carry.
      std::lock_guard lock(streams_mu);
      s->backlog = "event: ready\nid: " + std::to_string(wakeups->events.load()) + "\ndata: {}\n\n";
      streams.push_back(s);
    }
    auto* holder = new std::pair<Impl*, std::shared_ptr<Stream>>(this, s);
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, read_stream, holder, free_stream);
    if (!r) {
      free_stream(holder);
      return MHD_NO;
    }
    add_common_headers(r);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ok;
  }

  std::string shell_op(const std::string& op) {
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
    if (op == "restart") {
      // The reply goes out first; the page then waits for the new process on the same port.
      std::thread([state = handover()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto r = restart::restart(state);
        std::cerr << r.error().message << std::endl;
      }).detach();
      return reply_envelope(true, "null");
    }
    return reply_envelope(false, "shell operation " + op + " not allowed");
  }

  MHD_Result test_hook(MHD_Connection* c, const Request& req) {
    auto parsed = core::parse_json(req.body.empty() ? "null" : req.body);
    core::json b = parsed ? *parsed : core::json();
    if (req.name == "emit") {
      if (!b.is_object() || !b.contains("event") || !b["event"].is_string()) return refuse(c, 400, "expected {event, payload}");
      emit(b["event"].get<std::string>(), b.value("payload", core::json()));
    } else if (req.name == "folder_answer") {
      std::lock_guard lock(hooks_mu);
      folder_answers.push_back(b.is_object() ? b.value("path", core::json()) : core::json());
    } else if (req.name == "update_settings") {
      auto text = [&](const char* k) {
        return b.is_object() && b.value(k, core::json()).is_string() ? b[k].get<std::string>() : std::string();
      };
      auto r = updates->set_test_settings(text("host"), text("publicKey"));
      if (!r) return refuse(c, 400, r.error().message);
    } else {
      return refuse(c, 404, "not found");
    }
    return send_text(c, 200, reply_envelope(true, "null"), kJsonType);
  }

  static bool is_update_op(std::string_view op) { return op == "update_check" || op == "update_install"; }

  // The update check and install wait on the network, the install for as long as the package
  // takes: they run off the loop, whose progress events keep flowing meanwhile, and answer as
  // a command does.
  void start_update(MHD_Connection* c, Request& req) {
    auto answer = suspend_for_reply(c, req);
    auto activity = std::make_shared<core::Activity>();
    std::thread([updates = updates, check = req.name == "update_check", answer, activity] {
      if (check) {
        answer(true, core::dump_compact(updates->check()));
        return;
      }
      auto r = updates->install();
      answer(r.has_value(), r ? "null" : r.error().message);
    }).detach();
  }

  // Starts the command and suspends the connection until its one reply arrives.
  void start_command(MHD_Connection* c, Request& req) {
    auto answer = suspend_for_reply(c, req);
    if (!dispatcher) {
      answer(false, "the command layer is not ready");
      return;
    }
    loop.post([this, name = req.name, body = std::move(req.body), answer] {
      dispatcher->dispatch_or_reject(name, body, answer);
    });
  }

  void watch_file_wait(MHD_Connection* c, std::function<bool()> give_up) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) file_waits[c] = FileWait{info->connect_fd, Clock::now(), std::move(give_up)};
  }

  // Resumes the connections waiting on a file whose client went away or that takes too long,
  // so that the server answers or closes them.
  void give_up_file_waits() {
    if (file_waits.empty()) return;
    std::vector<pollfd> fds;
    for (const auto& [c, w] : file_waits) fds.push_back(pollfd{w.fd, POLLRDHUP, 0});
    ::poll(fds.data(), fds.size(), 0);
    const auto too_long = Clock::now() - std::chrono::seconds(limits.file_wait_seconds);
    std::size_t i = 0;
    for (auto it = file_waits.begin(); it != file_waits.end(); ++i) {
      bool over = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) || it->second.since <= too_long;
      if (over && it->second.give_up()) {
        if (suspended_commands.erase(it->first)) MHD_resume_connection(it->first);
        it = file_waits.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Suspends the connection; the function returned wakes it from any thread.
  std::function<void()> suspend(MHD_Connection* c, Request& req) {
    req.suspended = true;
    suspended_commands.insert(c);
    MHD_suspend_connection(c);
    std::weak_ptr<Wakeups> wake = wakeups;
    return [wake, c] {
      if (auto w = wake.lock()) w->ask_resume(c);
    };
  }

  // Suspends the connection; the function returned gives its one reply from any thread.
  std::function<void(bool, std::string)> suspend_for_reply(MHD_Connection* c, Request& req) {
    req.pending = std::make_shared<PendingReply>();
    std::weak_ptr<Wakeups> wake = wakeups;
    return [pending = req.pending, wake, resume = suspend(c, req)](bool ok, std::string text) {
      auto w = wake.lock();
      {
        std::lock_guard lock(pending->mu);
        pending->ok = ok;
        pending->envelope = ok ? std::move(text) : reply_envelope(false, text);
        pending->events_before = w ? w->events.load() : 0;
        pending->done = true;
      }
      resume();
    };
  }

  // Starts the work of a command or an update operation, then, once woken with its reply,
  // sends it.
  MHD_Result answer_later(MHD_Connection* c, Request& req) {
    if (!req.pending) {
      // A connection suspended now would outlive the server, which may not stop with one.
      if (stopping) return refuse(c, 503, "the program is closing");
      if (req.route == Route::Ipc) start_command(c, req);
      else start_update(c, req);
      return MHD_YES;
    }
    auto body = std::make_unique<std::string>();
    bool ok = false;
    std::uint64_t events_before = 0;
    {
      std::lock_guard lock(req.pending->mu);
      if (!req.pending->done) return MHD_YES;  // woken for the host's stop
      *body = std::move(req.pending->envelope);
      ok = req.pending->ok;
      events_before = req.pending->events_before;
    }
    return send_reply(c, ok, std::move(body), events_before);
  }

  MHD_Result handle(MHD_Connection* c, const char* url, const char* method, const char* upload, size_t* upload_size,
                    void** req_cls) {
    auto* req = static_cast<Request*>(*req_cls);
    if (!req) {
      req = new Request;
      *req_cls = req;
      if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT); info && info->socket_context)
        static_cast<Conn*>(info->socket_context)->in_request = true;
      req->route = route_of(method, url, req->name);
      if (req->route == Route::Page) req->name = url;
      MHD_Result result = MHD_YES;
      if (gate(c, method, *req, result)) return result;
      req->head_checked = true;
      if (std::string_view(method) == "POST") return MHD_YES;  // the body follows
    }
    if (req->refused) {
      *upload_size = 0;  // already answered; the rest is dropped with the connection
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Counted as it arrives, whatever the framing (chunked included).
      if (req->body.size() + *upload_size > limits.max_body) {
        // The library cannot always answer in the middle of a body; then the connection ends.
        req->refused = true;
        *upload_size = 0;
        return refuse(c, 413, "request body too large");
      }
      req->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    switch (req->route) {
      case Route::Page: return serve_embedded(c, url);
      case Route::Asset: return serve_local(c, *req);
      case Route::Events: return serve_events(c);
      case Route::Shell:
        if (is_update_op(req->name)) return answer_later(c, *req);
        return send_text(c, 200, shell_op(req->name), kJsonType);
      case Route::TestHook: return test_hook(c, *req);
      case Route::Ipc: return answer_later(c, *req);
      case Route::None:
      case Route::Session: break;
    }
    return refuse(c, 404, "not found");
  }

  // ---- the loop --------------------------------------------------------------------------

  void on_connection(MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      conn->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
      conn->waiting_since = Clock::now();
      conns.insert(conn);
      *socket_context = conn;
    } else if (auto* conn = static_cast<Conn*>(*socket_context)) {
      conns.erase(conn);
      delete conn;
      *socket_context = nullptr;
    }
  }

  void on_completed(MHD_Connection* c, void** req_cls) {
    delete static_cast<Request*>(*req_cls);
    *req_cls = nullptr;
    suspended_commands.erase(c);
    file_waits.erase(c);
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT); info && info->socket_context) {
      auto* conn = static_cast<Conn*>(info->socket_context);
      conn->in_request = false;
      conn->waiting_since = Clock::now();
    }
  }

  // A head that has not arrived in time ends its connection; so does a connection left idle
  // between requests for as long.
  void cut_slow_heads() {
    auto limit = Clock::now() - std::chrono::seconds(limits.head_seconds);
    for (Conn* conn : conns) {
      if (conn->in_request || conn->cut || conn->waiting_since > limit) continue;
      conn->cut = true;
      ::shutdown(conn->fd, SHUT_RDWR);
    }
  }

  void resume_stream(Stream& s) {
    // Called with s.mu held.
    if (!s.suspended) return;
    s.suspended = false;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, s.fd, nullptr);
    MHD_resume_connection(s.conn);
  }

  void take_wakeups() {
    std::uint64_t n;
    while (::read(wakeups->efd, &n, sizeof n) > 0) {
    }
    std::vector<MHD_Connection*> resume;
    {
      std::lock_guard lock(wakeups->mu);
      resume.swap(wakeups->resume);
    }
    for (MHD_Connection* c : resume) {
      if (suspended_commands.erase(c)) {
        file_waits.erase(c);
        MHD_resume_connection(c);
      }
    }
    std::lock_guard lock(streams_mu);
    for (auto& s : streams) {
      std::lock_guard sl(s->mu);
      if (s->closed || !s->backlog.empty()) resume_stream(*s);
    }
  }

  bool serve() {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (!info) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 1;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, info->epoll_fd, &ev) != 0) return false;
    auto last_sweep = Clock::now();
    epoll_event events[64];
    while (!stopping) {
      MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
      int timeout = 250;
      if (MHD_get_timeout(daemon, &mhd_timeout) == MHD_YES) timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, 250));
      int n = ::epoll_wait(epfd, events, 64, timeout);
      if (n < 0 && errno != EINTR) return false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0 || events[i].data.u64 == 1) continue;
        // A watched stream whose page went away.
        auto* s = static_cast<Stream*>(events[i].data.ptr);
        std::lock_guard lock(s->mu);
        s->closed = true;
        resume_stream(*s);
      }
      take_wakeups();
      MHD_run(daemon);
      if (Clock::now() - last_sweep >= std::chrono::milliseconds(250)) {
        cut_slow_heads();
        give_up_file_waits();
        last_sweep = Clock::now();
      }
    }
    // What was published up to the stop (the last events of the work it waited for) still goes out.
    take_wakeups();
    MHD_run(daemon);
    shut_down();
    return true;
  }

  // The server may stop only with no connection suspended.
  void shut_down() {
    {
      std::lock_guard lock(wakeups->mu);
      wakeups->open = false;
      wakeups->resume.clear();
    }
    {
      std::lock_guard lock(streams_mu);
      for (auto& s : streams) {
        std::lock_guard sl(s->mu);
        s->closed = true;
        resume_stream(*s);
      }
    }
    for (MHD_Connection* c : suspended_commands) MHD_resume_connection(c);
    suspended_commands.clear();
    file_waits.clear();
    MHD_run(daemon);
    MHD_stop_daemon(daemon);
    daemon = nullptr;
  }

  // A listening socket of our own on 127.0.0.1, so that a restart can pass it on.
  bool listen_on_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opts.port));
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A program restarted by an earlier version binds the port its predecessor just released.
    for (int attempt = 0; attempt < (opts.resume.empty() ? 1 : 50); ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        if (::listen(fd.get(), SOMAXCONN) != 0) return false;
        listen_fd = fd.release();
        return true;
      }
    }
    return false;
  }

  // Every connection from a socket of another user of this machine is closed as it is
  // accepted, before a byte of it is read: all local clients share 127.0.0.1, so limits per
  // address could not keep another user from taking every connection the page needs.
  bool same_user(const sockaddr* addr, socklen_t len) const {
    if (addr == nullptr || len < sizeof(sockaddr_in) || addr->sa_family != AF_INET) return false;
    sockaddr_in peer{};
    std::memcpy(&peer, addr, sizeof peer);
    auto owner = platform::tcp_peer_owner(peer, listen_addr);
    return owner && *owner == user;
  }

  bool start() {
    if (!opts.resume.empty() && !restore(opts.resume)) return false;
    if (listen_fd < 0 && !listen_on_port()) return false;
    auto a = loopback_listener(listen_fd);
    if (!a) return false;
    listen_addr = *a;
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    daemon = MHD_start_daemon(
        flags, 0,
        [](void* cls, const sockaddr* addr, socklen_t len) {
          return static_cast<Impl*>(cls)->same_user(addr, len) ? MHD_YES : MHD_NO;
        },
        this,
        [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char* upload,
           size_t* upload_size, void** req_cls) {
          return static_cast<Impl*>(cls)->handle(c, url, method, upload, upload_size, req_cls);
        },
        this, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.max_connections_per_client, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.header_memory, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds, MHD_OPTION_NOTIFY_COMPLETED,
        +[](void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
          static_cast<Impl*>(cls)->on_completed(c, req_cls);
        },
        this, MHD_OPTION_NOTIFY_CONNECTION,
        +[](void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
          static_cast<Impl*>(cls)->on_connection(c, socket_context, code);
        },
        this, MHD_OPTION_END);
    if (!daemon) {
      ::close(listen_fd);
      listen_fd = -1;
      return false;
    }
    bound_port = ntohs(listen_addr.sin_port);
    restart::pass_on(listen_fd);
    return true;
  }

  void emit(std::string_view event, const core::json& payload) { publish(event_message(event, core::dump_compact(payload))); }

  void publish(const std::string& message) {
    bool wake = false;
    {
      std::lock_guard lock(streams_mu);
      std::string frame = "id: " + std::to_string(++wakeups->events) + "\ndata: " + message + "\n\n";
      for (auto& s : streams) {
        std::lock_guard sl(s->mu);
        if (s->closed) continue;
        if (s->backlog.size() + frame.size() > kMaxStreamBacklog) {
          s->closed = true;
          s->backlog.clear();
        } else {
          s->backlog += frame;
        }
        wake |= s->suspended;
      }
    }
    if (wake) wakeups->wake();
  }
};

HttpHost::HttpHost(const AppContext& ctx, HttpHostOptions opts, HttpHostLimits limits)
    : impl_(std::make_unique<Impl>(ctx, std::move(opts), limits, *this)) {}

HttpHost::~HttpHost() {
  stop();
  // Bound but never served: nothing is suspended, the daemon simply goes.
  if (impl_->daemon && !impl_->running) MHD_stop_daemon(impl_->daemon);
}

void HttpHost::attach(ipc::Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

bool HttpHost::bind() { return impl_->start(); }

int HttpHost::port() const { return impl_->bound_port; }

std::string HttpHost::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->token;
}

bool HttpHost::run() {
  if (!impl_->daemon) return false;
  impl_->running = true;
  return impl_->serve();
}

void HttpHost::stop() {
  impl_->stopping = true;
  impl_->wakeups->wake();
}

std::string HttpHost::handover() const { return impl_->handover(); }

void HttpHost::emit_raw(std::string_view event, std::string payload_json) noexcept {
  try {
    impl_->publish(event_message(event, payload_json));
  } catch (...) {
    // Out of memory for the message: the event is dropped (see EventSink).
  }
}

}  // namespace qv::shell
