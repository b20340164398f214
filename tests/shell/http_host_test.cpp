#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/envelope.hpp"
#include "shell/http_host.hpp"
#include "support/silent_file_system.hpp"
#include "support/stalling_file_system.hpp"
#include "support/test_support.hpp"

namespace {

using qv::shell::EmbeddedFile;

struct Packed {
  std::string path, raw, br;
};

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A host over a small front end of its own, serving on a thread, its session already opened.
class RunningHost {
 public:
  explicit RunningHost(qv::shell::HttpHostLimits limits = {}, std::string handover = {},
                       bool exchange = true) {
    for (auto [p, raw] : {std::pair{"/index.html", "<!doctype html><title>t</title>"},
                          std::pair{"/assets/app-1.js", "console.log(1)"}})
      packed_.push_back({p, raw, brotli(raw)});
    for (const auto& p : packed_)
      files_.push_back({p.path.c_str(), reinterpret_cast<const unsigned char*>(p.br.data()), p.br.size(), p.raw.size()});
    ctx = qv::shell::build_app_context(files_);
    host = std::make_unique<qv::shell::HttpHost>(ctx, qv::shell::HttpHostOptions{.resume = std::move(handover)}, limits);
    dispatcher_ = std::make_unique<qv::ipc::Dispatcher>(*host);
    qv::ipc::register_all_commands(*dispatcher_);
    host->attach(*dispatcher_);
    bound = host->bind();
    if (!bound) return;
    thread_ = std::thread([this] { host->run(); });
    token = host->address().substr(host->address().find("token=") + 6);
    client = std::make_unique<httplib::Client>("127.0.0.1", host->port());
    client->set_read_timeout(20, 0);
    if (!exchange) return;
    auto res = client->Post("/session", httplib::Headers{{"X-QV-Token", token}, {"Origin", origin()}}, "", "text/plain");
    if (!res || res->status != 200) return;
    auto reply = qv::core::parse_json(res->body);
    if (!reply || !reply->is_object() || !reply->contains("key") || !(*reply)["key"].is_string()) return;
    key = (*reply)["key"].get<std::string>();
    client->set_default_headers({{"X-QV-Session", key}, {"Origin", origin()}});
  }
  ~RunningHost() {
    if (!bound) return;
    host->stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(host->port()); }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(host->port()); }

  qv::shell::AppContext ctx;
  std::unique_ptr<qv::shell::HttpHost> host;
  std::unique_ptr<httplib::Client> client;
  std::string token, key;
  bool bound = false;

 private:
  std::vector<Packed> packed_;
  std::vector<EmbeddedFile> files_;
  std::unique_ptr<qv::ipc::Dispatcher> dispatcher_;
  std::thread thread_;
};

class HostFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(running_.bound);
    ASSERT_EQ(running_.key.size(), 64u);
    host_ = running_.host.get();
    client_ = running_.client.get();
    key_ = running_.key;
  }
  std::string origin() const { return running_.origin(); }

  RunningHost running_;
  qv::shell::AppContext& ctx_ = running_.ctx;
  qv::shell::HttpHost* host_ = nullptr;
  httplib::Client* client_ = nullptr;
  std::string key_;
};

}  // namespace

TEST_F(HostFixture, ServesTheEmbeddedFilesUnderThePolicy) {
  auto index = client_->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; frame-ancestors 'none'");
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");
  auto js = client_->Get("/assets/app-1.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_EQ(js->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  auto missing = client_->Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HostFixture, LocalFilesComeWithRangesAndNeverRunAsPages) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "pic.png", "abcdefgh");
  qv::test::write_file(dir / "page.html", "<script>x</script>");
  std::string q = "/asset?path=" + (dir / "pic.png").string();
  auto part = client_->Get(q, {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "cde");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-4/8");
  EXPECT_EQ(part->get_header_value("Content-Type"), "image/png");
  auto html = client_->Get("/asset?path=" + (dir / "page.html").string());
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(html->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(html->get_header_value("X-Content-Type-Options"), "nosniff");
  auto folder = client_->Get("/asset?path=" + dir.path().string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 403);
}

TEST_F(HostFixture, EventStreamStartsWithReadyAndCarriesEmittedEvents) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  httplib::Client sse("127.0.0.1", host_->port());
  std::thread reader([&] {
    sse.Get("/events?session=" + key_, httplib::Headers{}, [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      cv.notify_all();
      return got.find("\"payload\"") == std::string::npos;
    });
  });
  auto wait_for = [&](const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("event: ready"));
  EXPECT_EQ(got.rfind("event: ready\n", 0), 0u) << got;
  host_->emit("search-files-partial", qv::core::json{{"name", "\");alert(1);(\"\n"}});
  ASSERT_TRUE(wait_for("payload"));
  reader.join();
  auto line_start = got.find("data: {\"event\"");
  ASSERT_NE(line_start, std::string::npos) << got;
  auto line_end = got.find('\n', line_start);
  auto msg = qv::core::json::parse(got.substr(line_start + 6, line_end - line_start - 6));
  EXPECT_EQ(msg["event"], "search-files-partial");
  EXPECT_EQ(msg["payload"]["name"], "\");alert(1);(\"\n");
  // Events are numbered from the ready message on, and a reply says how many came before it.
  EXPECT_EQ(got.rfind("event: ready\nid: 0\n", 0), 0u) << got;
  EXPECT_NE(got.find("id: 1\ndata: {\"event\""), std::string::npos) << got;
  auto res = client_->Post("/ipc/cancel_task", R"({"taskId":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-QV-Events"), "1");
}

TEST_F(HostFixture, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(host_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "POST /ipc/cancel_task HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
                    "\r\nOrigin: " + origin() + "\r\nX-QV-Session: " + key_ +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((256u << 20) + 1) +
                    "\r\n\r\n{}";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 413", 0), 0u) << buf;
}

TEST_F(HostFixture, CommandRepliesAreEnvelopes) {
  struct Case {
    const char* name;
    const char* body;
    const char* reply;
  };
  const Case cases[] = {
      {"cancel_task", R"({"taskId":3})", R"({"ok":true,"value":null})"},
      {"cancel_task", "", R"({"ok":false,"error":"invalid args `taskId` for command `cancel_task`: command cancel_task missing required key taskId"})"},
      {"nope", "{}", R"({"ok":false,"error":"Command nope not found"})"},
  };
  for (const auto& c : cases) {
    auto res = client_->Post(std::string("/ipc/") + c.name, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply) << c.name << " " << c.body;
  }
}

// Command replies stay uncompressed even when the browser offers brotli: compressing a large
// listing at the library's top quality took longer than the listing itself.
TEST_F(HostFixture, CommandRepliesAreSentUncompressed) {
  httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
  auto res = client_->Post("/ipc/get_os_locale", headers, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HostFixture, LocalFileRangesFollowTheRequest) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "a.mp3", "abcdefgh");
  const std::string q = "/asset?path=" + (dir / "a.mp3").string();
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-0", 206, "a", "bytes 0-0/8"},
      {"bytes=6-", 206, "gh", "bytes 6-7/8"},
      {"bytes=-3", 206, "fgh", "bytes 5-7/8"},
      {"bytes=5-100", 206, "fgh", "bytes 5-7/8"},
      {"bytes=8-", 416, "", ""},
  };
  for (const auto& c : cases) {
    auto res = client_->Get(q, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.status != 206) continue;
    EXPECT_EQ(res->body, c.body) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
  }
}

// ---- what the host holds against other local users, slow clients and many pages ------------

namespace {

// A raw connection to the host, so that requests go out exactly as written.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};  // a hang guard, not a measurement
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  bool ok() const { return ok_; }
  // False once the peer stopped taking bytes.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `request` and reads everything until the peer closes.
  std::string exchange(std::string_view request) {
    if (!ok_ || !send(request)) return {};
    return read_all();
  }
  // Everything until the peer closes (or the guard runs out).
  std::string read_all() {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `marker` has arrived.
  std::string read_until(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

int status_of(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

// A complete request; `extra` is more header lines, each ending in CRLF.
std::string request(const RunningHost& h, std::string_view method, std::string_view target, std::string_view extra,
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + h.host_header() +
                  "\r\nConnection: close\r\n" + std::string(extra);
  if (method == "POST") r += "Origin: " + h.origin() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

int answer_status(const RunningHost& h, const std::string& req) {
  Raw c(h.host->port());
  if (!c.ok() || !c.send(req)) return -1;
  return status_of(c.read_all());
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

// Every request for data needs the key the page keeps; a cookie opens nothing, and a planted
// one breaks nothing.
TEST(HostGuard, EveryDataRequestNeedsTheSessionKey) {
  RunningHost h;
  ASSERT_FALSE(h.key.empty());
  qv::test::TempDir dir;
  qv::test::write_file(dir / "a.png", "png");
  const std::string asset = "/asset?path=" + (dir / "a.png").string();
  const std::string k = "X-QV-Session: " + h.key + "\r\n";
  const std::string cookie = "Cookie: qv_session_" + std::to_string(h.host->port()) + "=" + h.key + "\r\n";
  const std::string cmd = R"({"taskId":1})";
  struct Case {
    const char* name;
    std::string req;
    int status;
  };
  const Case cases[] = {
      {"command, nothing", request(h, "POST", "/ipc/cancel_task", "", cmd), 403},
      {"command, the key as a cookie", request(h, "POST", "/ipc/cancel_task", cookie, cmd), 403},
      {"command, a wrong key", request(h, "POST", "/ipc/cancel_task", "X-QV-Session: " + std::string(64, '0') + "\r\n", cmd), 403},
      {"command, the key as a parameter", request(h, "POST", "/ipc/cancel_task?session=" + h.key, "", cmd), 403},
      {"command, the token as the key", request(h, "POST", "/ipc/cancel_task", "X-QV-Session: " + h.token + "\r\n", cmd), 403},
      {"window operation, nothing", request(h, "POST", "/shell/update_check", "", "{}"), 403},
      {"events, the key as a cookie", request(h, "GET", "/events", cookie), 403},
      {"local file, nothing", request(h, "GET", asset, ""), 403},
      {"local file, a malformed range and no key", request(h, "GET", asset, "Range: bytes=9-2,x\r\n"), 403},
      {"command with the key and a planted cookie", request(h, "POST", "/ipc/cancel_task", k + "Cookie: qv_session_1=planted\r\n", cmd), 200},
      {"local file with the key as a parameter", request(h, "GET", asset + "&session=" + h.key, ""), 200},
      {"the page itself", request(h, "GET", "/", ""), 200},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_status(h, c.req), c.status) << c.name;
}

// The printed address opens the page, which trades the token once with a POST: the key comes
// back in the body, never in an address, with the origin's storage cleared.
TEST(HostGuard, TheTokenIsTradedOnceForTheKeyInTheBody) {
  RunningHost h({}, {}, /*exchange=*/false);
  ASSERT_TRUE(h.bound);
  auto trade = [&](const std::string& token, const std::string& extra = "") {
    return request(h, "POST", "/session", "X-QV-Token: " + token + "\r\n" + extra);
  };
  // Opening the address serves the page and trades nothing.
  std::string page = Raw(h.host->port()).exchange(request(h, "GET", "/?token=" + h.token, ""));
  EXPECT_EQ(status_of(page), 200);
  EXPECT_EQ(page.find("Location"), std::string::npos);
  EXPECT_EQ(answer_status(h, trade(std::string(32, '0'))), 403);
  EXPECT_EQ(answer_status(h, request(h, "POST", "/session", "")), 403);
  // A trade as a page of another origin would send it.
  std::string foreign = "POST /session HTTP/1.1\r\nHost: " + h.host_header() + "\r\nConnection: close\r\nOrigin: http://evil.example\r\nX-QV-Token: " +
                        h.token + "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(answer_status(h, foreign), 403);

  std::string reply = Raw(h.host->port()).exchange(trade(h.token));
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_NE(reply.find("\r\nClear-Site-Data: \"storage\"\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Location"), std::string::npos) << reply;
  auto body = qv::core::parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body && body->is_object() && (*body)["key"].is_string()) << reply;
  const std::string key = (*body)["key"].get<std::string>();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(answer_status(h, trade(h.token)), 403);
  EXPECT_EQ(answer_status(h, request(h, "POST", "/ipc/cancel_task", "X-QV-Session: " + key + "\r\n", R"({"taskId":1})")), 200);
}

TEST(HostGuard, HeadsAreCheckedBeforeAnythingAnswers) {
  RunningHost h;
  const std::string k = "X-QV-Session: " + h.key + "\r\n";
  const std::string cmd = R"({"taskId":1})";
  const std::string host2 = "Host: " + h.host_header() + "\r\n";
  struct Case {
    const char* name;
    std::string req;
    int status;
  };
  const Case cases[] = {
      {"two Host headers", request(h, "GET", "/", host2), 400},
      {"two Host headers, the second foreign", request(h, "GET", "/", "Host: evil.example\r\n"), 400},
      {"two Origin headers", request(h, "POST", "/ipc/cancel_task", k + "Origin: http://evil.example\r\n", cmd), 400},
      {"a gzip body", request(h, "POST", "/ipc/cancel_task", k + "Content-Encoding: gzip\r\n", cmd), 415},
      {"an identity-encoded body", request(h, "POST", "/ipc/cancel_task", k + "Content-Encoding: identity\r\n", cmd), 415},
      {"no such method", request(h, "PUT", "/ipc/cancel_task", k), 405},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_status(h, c.req), c.status) << c.name;

  // Endless header lines end in a refusal long before they end, and cost no memory.
  long before = rss_kib();
  for (int round = 0; round < 5; ++round) {
    Raw c(h.host->port());
    ASSERT_TRUE(c.ok());
    c.send("GET / HTTP/1.1\r\nHost: " + h.host_header() + "\r\n");
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
    c.send(lines);  // the host may stop reading early; what it answered is what counts
    EXPECT_EQ(status_of(c.read_all()), 431) << round;
  }
  EXPECT_LT(rss_kib() - before, 32 * 1024);
}

TEST(HostGuard, BodiesAreCountedWhateverTheirFraming) {
  qv::shell::HttpHostLimits limits;
  limits.max_body = 1 << 20;
  RunningHost h(limits);
  const std::string k = "X-QV-Session: " + h.key + "\r\n";
  Raw c(h.host->port());
  ASSERT_TRUE(c.send("POST /ipc/cancel_task HTTP/1.1\r\nHost: " + h.host_header() + "\r\nOrigin: " + h.origin() +
                     "\r\n" + k + "Transfer-Encoding: chunked\r\n\r\n"));
  // Chunks of 64 KiB, up to 64 times the limit; the host ends the connection soon after the
  // limit, and never answers as if the body had been taken.
  std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  std::size_t sent = 0;
  while (sent < 64u * limits.max_body && c.send(chunk)) sent += 0x10000;
  EXPECT_LT(sent, 64u * limits.max_body);
  std::string reply = c.read_all();
  EXPECT_TRUE(reply.empty() || status_of(reply) == 413) << reply.substr(0, 200);
  // Declared up front: refused before a byte of it is read.
  EXPECT_EQ(answer_status(h, "POST /ipc/cancel_task HTTP/1.1\r\nHost: " + h.host_header() + "\r\nOrigin: " + h.origin() +
                            "\r\n" + k + "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n{}"),
            413);
  // Within the limit, chunked is as good as counted.
  EXPECT_EQ(answer_status(h, "POST /ipc/cancel_task HTTP/1.1\r\nHost: " + h.host_header() + "\r\nOrigin: " + h.origin() +
                            "\r\n" + k + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"taskId\":1}\r\n0\r\n\r\n"),
            200);
}

TEST(HostGuard, SlowClientsHoldNothingThatCommandsNeed) {
  qv::shell::HttpHostLimits limits;
  limits.head_seconds = 2;
  RunningHost h(limits);
  // 64 connections that send their head one line at a time, and never finish it.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Raw>(h.host->port()));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: " + h.host_header() + "\r\n"));
  }
  auto res = h.client->Post("/ipc/cancel_task", R"({"taskId":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":null})");
  // Still dribbling, the heads run out of time and their connections end.
  for (int second = 0; second < 4; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& s : slow) s->send("X-Slow: 1\r\n");
  }
  for (auto& s : slow) EXPECT_EQ(s->read_all(), "");
}

TEST(HostGuard, EventStreamsHoldNoWorkerAndAreReleasedWhenClosed) {
  // Room for the streams and a few more: unreleased streams would keep later connections out.
  qv::shell::HttpHostLimits limits;
  limits.max_connections = 72;
  limits.max_connections_per_client = 72;
  RunningHost h(limits);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 64; ++i) {
      streams.push_back(std::make_unique<Raw>(h.host->port()));
      ASSERT_TRUE(streams.back()->send(request(h, "GET", "/events?session=" + h.key, "")));
      ASSERT_NE(streams.back()->read_until("event: ready").find("event: ready"), std::string::npos);
    }
    // With every stream open, commands answer and events reach each stream.
    auto res = h.client->Post("/ipc/cancel_task", R"({"taskId":1})", "application/json");
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->status, 200);
    h.host->emit("tick", qv::core::json{{"round", round}});
    for (auto& s : streams) EXPECT_NE(s->read_until("\"tick\"").find("\"round\":" + std::to_string(round)), std::string::npos);
    streams.clear();  // the pages go away
  }
  auto res = h.client->Post("/ipc/cancel_task", R"({"taskId":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HostGuard, LocalFilesThatAreNotRegularAreNeverOpened) {
  RunningHost h;
  qv::test::TempDir dir;
  const auto fifo = dir / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer waits in open() until someone opens the FIFO for reading.
  std::atomic<bool> writer_opened{false};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writer_opened = true;
    if (fd >= 0) ::close(fd);
  });
  for (const std::string& p : {fifo.string(), std::string("/dev/null"), dir.path().string()}) {
    auto res = h.client->Get("/asset?path=" + p);
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 403) << p;
    EXPECT_EQ(res->body, "asset protocol: not a regular file: " + p);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(writer_opened);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // lets the writer go
  writer.join();
  ::close(reader);
}

// A picture on a share that stopped answering holds up its own request only: commands and
// other pictures answer meanwhile, and the host still stops at once.
TEST(HostGuard, ALocalFileThatNeverAnswersHoldsUpNothingElse) {
  qv::test::TempDir dir;
  std::filesystem::create_directories(dir / "share");
  qv::test::write_file(dir / "other/notes.txt", "kept");
  qv::test::write_file(dir / "other/pic.png", "abcdefgh");
  auto h = std::make_unique<RunningHost>();
  ASSERT_TRUE(h->bound);
  qv::test::SilentFileSystem share(dir / "share");
  if (!share.mounted()) GTEST_SKIP() << "no FUSE mount here (" << share.why() << ")";
  const std::string stuck = (dir / "share/photo.png").string();
  Raw waiting(h->host->port());
  ASSERT_TRUE(waiting.send(request(*h, "GET", "/asset?path=" + stuck + "&session=" + h->key, "")));
  ASSERT_TRUE(qv::test::some_thread_waits_on(stuck)) << "the request never reached the file";

  httplib::Client client("127.0.0.1", h->host->port());
  client.set_read_timeout(10, 0);  // a hang guard, not a measurement
  client.set_default_headers({{"X-QV-Session", h->key}, {"Origin", h->origin()}});
  auto listing = client.Post("/ipc/list_directory", qv::core::json{{"path", (dir / "other").string()}}.dump(),
                             "application/json");
  ASSERT_TRUE(listing) << "list_directory waits behind the silent file system";
  EXPECT_NE(listing->body.find("notes.txt"), std::string::npos) << listing->body;
  auto picture = client.Get("/asset?path=" + (dir / "other/pic.png").string(), {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(picture) << "another picture waits behind the silent file system";
  EXPECT_EQ(picture->status, 206);
  EXPECT_EQ(picture->body, "bcd");
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(picture->get_header_value("Content-Range"), "bytes 1-3/8");

  // The host stops with the request still waiting, which then ends unanswered.
  h.reset();
  EXPECT_EQ(waiting.read_all(), "");
}

std::filesystem::path made(const std::filesystem::path& p) {
  std::filesystem::create_directories(p);
  return p;
}

// Two shares that stopped answering, mounted in `dir`: "silent" answers nothing at all, not
// even the opening of a file; "stalling" holds clip.mp4, whose first kAnswered bytes arrive.
struct DeadShares {
  static constexpr std::uint64_t kAnswered = 256 * 1024;
  explicit DeadShares(const std::filesystem::path& dir)
      : silent(made(dir / "silent")), stalling(made(dir / "stalling"), 4 * kAnswered, kAnswered) {}
  bool mounted() const { return silent.mounted() && stalling.mounted(); }
  std::string why() const { return silent.why() + stalling.why(); }
  qv::test::SilentFileSystem silent;
  qv::test::StallingFileSystem stalling;
};

// The listing of `folder` once the host takes a connection again (it refuses them while the
// client has all it may have); none when it never does.
std::optional<std::string> list_once_connected(const RunningHost& h, const std::filesystem::path& folder) {
  httplib::Client client("127.0.0.1", h.host->port());
  client.set_read_timeout(10, 0);  // a hang guard, not a measurement
  client.set_default_headers({{"X-QV-Session", h.key}, {"Origin", h.origin()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    if (auto r = client.Post("/ipc/list_directory", qv::core::json{{"path", folder.string()}}.dump(), "application/json"))
      return r->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A page that gives up on files of a share that stopped answering (pictures scrolled past, a
// video closed in the middle) gets its connections back: requests left waiting on such files
// do not pile up until the host refuses the page's own commands.
TEST(HostGuard, RequestsGivenUpOnFilesThatStopAnsweringLeaveNoConnectionBehind) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "other/notes.txt", "kept");
  qv::shell::HttpHostLimits limits;
  limits.max_connections_per_client = 3;
  limits.file_wait_seconds = 600;  // only the clients going away frees their connections here
  auto h = std::make_unique<RunningHost>(limits);
  ASSERT_TRUE(h->bound);
  DeadShares shares(dir.path());
  if (!shares.mounted()) GTEST_SKIP() << "no FUSE mount here (" << shares.why() << ")";
  constexpr std::uint64_t kAnswered = DeadShares::kAnswered;
  auto& stalling = shares.stalling;
  auto ask = [&](Raw& c, const std::string& path) {
    return c.send(request(*h, "GET", "/asset?path=" + path + "&session=" + h->key, ""));
  };
  // Each waits on its file, true once it is known to; the page gives up on it right after.
  const std::pair<const char*, std::function<bool(unsigned)>> cases[] = {
      {"a picture that never opens",
       [&](unsigned i) {
         const std::string photo = (dir / ("silent/photo" + std::to_string(i) + ".png")).string();
         Raw c(h->host->port());
         return ask(c, photo) && qv::test::some_thread_waits_on(photo, std::chrono::seconds(2));
       }},
      {"a video that stops in the middle",
       [&](unsigned i) {
         Raw c(h->host->port());
         if (!ask(c, (dir / "stalling/clip.mp4").string())) return false;
         std::string head = c.read_until("\r\n\r\n");
         if (status_of(head) != 200) return false;
         std::size_t got = head.size() - head.find("\r\n\r\n") - 4;
         char buf[16384];
         while (got < kAnswered) {
           ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
           if (n <= 0) return false;
           got += static_cast<std::size_t>(n);
         }
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (stalling.stalled() <= static_cast<int>(i) && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         return got == kAnswered && stalling.stalled() > static_cast<int>(i);
       }},
  };
  for (const auto& [what, wait_and_give_up] : cases) {
    SCOPED_TRACE(what);
    // Every connection the page may have; one refused while the last one was still closing is
    // opened again.
    for (unsigned i = 0; i < limits.max_connections_per_client; ++i) {
      bool reached = false;
      for (int attempt = 0; attempt < 5 && !reached; ++attempt) reached = wait_and_give_up(i);
      ASSERT_TRUE(reached) << "the request never reached the part that does not answer";
    }
    auto listing = list_once_connected(*h, dir / "other");
    ASSERT_TRUE(listing) << "the connections given up on are still held";
    EXPECT_NE(listing->find("notes.txt"), std::string::npos) << *listing;
  }
  h.reset();
}

// A browser gives a page six connections to the host, one of them its event stream: a file
// that does not answer in time is given up on, so that five pictures of a share that stopped
// answering cannot hold every command of the page. A file not opened yet is answered 504; a
// body that stopped in the middle ends its connection.
TEST(HostGuard, FilesThatDoNotAnswerInTimeGiveTheirConnectionBack) {
  qv::test::TempDir dir;
  qv::shell::HttpHostLimits limits;
  limits.file_wait_seconds = 1;
  auto h = std::make_unique<RunningHost>(limits);
  ASSERT_TRUE(h->bound);
  DeadShares shares(dir.path());
  if (!shares.mounted()) GTEST_SKIP() << "no FUSE mount here (" << shares.why() << ")";
  constexpr std::uint64_t kAnswered = DeadShares::kAnswered;

  const std::string photo = (dir / "silent/photo.png").string();
  const std::string clip = (dir / "stalling/clip.mp4").string();
  Raw picture(h->host->port()), video(h->host->port());
  ASSERT_TRUE(picture.send(request(*h, "GET", "/asset?path=" + photo + "&session=" + h->key, "")));
  ASSERT_TRUE(video.send(request(*h, "GET", "/asset?path=" + clip + "&session=" + h->key, "")));
  std::string reply = picture.read_all();
  EXPECT_EQ(status_of(reply), 504) << reply;
  EXPECT_NE(reply.find("Content-Security-Policy: " + std::string(qv::shell::kLocalFileCsp)), std::string::npos) << reply;

  reply = video.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply.substr(0, 200);
  EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, kAnswered) << "the part that answered arrives, then the end";
  h.reset();
}

// A folder of pictures on a share that stopped answering, all of them asked for at once, holds
// up its own pictures only: a picture of another file system still arrives.
TEST(HostGuard, ManyFilesThatNeverAnswerLeaveThreadsForOtherFileSystems) {
  qv::test::TempDir dir;
  std::filesystem::create_directories(dir / "share");
  qv::test::write_file(dir / "other/pic.png", "abcdefgh");
  auto h = std::make_unique<RunningHost>();
  ASSERT_TRUE(h->bound);
  qv::test::SilentFileSystem share(dir / "share");
  if (!share.mounted()) GTEST_SKIP() << "no FUSE mount here (" << share.why() << ")";
  httplib::Client client("127.0.0.1", h->host->port());
  client.set_read_timeout(10, 0);  // a hang guard, not a measurement
  client.set_default_headers({{"X-QV-Session", h->key}, {"Origin", h->origin()}});
  std::vector<std::unique_ptr<Raw>> waiting;
  for (int i = 0; i < 80; ++i) {
    const std::string stuck = (dir / ("share/photo" + std::to_string(i) + ".png")).string();
    waiting.push_back(std::make_unique<Raw>(h->host->port()));
    ASSERT_TRUE(waiting.back()->send(request(*h, "GET", "/asset?path=" + stuck + "&session=" + h->key, "")));
    auto picture = client.Get("/asset?path=" + (dir / "other/pic.png").string());
    ASSERT_TRUE(picture) << "a picture of another file system waits behind " << i + 1 << " of the share";
    EXPECT_EQ(picture->body, "abcdefgh");
  }
  h.reset();
}

// Files larger than one read arrive whole, and ranges across reads arrive exactly.
TEST_F(HostFixture, LargeLocalFilesArriveWholeAndInRanges) {
  qv::test::TempDir dir;
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  qv::test::write_file(dir / "clip.mp4", content);
  const std::string q = "/asset?path=" + (dir / "clip.mp4").string();
  auto whole = client_->Get(q);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(whole->body == content) << whole->body.size();
  const std::uint64_t from = 262143, to = 2 * 1024 * 1024 + 5;
  auto part = client_->Get(q, {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == content.substr(from, to - from + 1)) << part->body.size();
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(content.size()));
}

TEST(HostGuard, PagesCannotBeFramedAndFilesServeOnlyThisOrigin) {
  RunningHost h;
  qv::test::TempDir dir;
  qv::test::write_file(dir / "a.png", "png");
  auto page = h.client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  auto file = h.client->Get("/asset?path=" + (dir / "a.png").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST(HostGuard, CommandsRefuseRelativePaths) {
  RunningHost h;
  qv::test::TempDir dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  qv::test::write_file(dir / "keep", "x");
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"create_dir", R"({"path":"rel_dir"})", "IO error: Invalid argument (os error 22)"},
      {"delete_item", R"({"path":"keep"})", "IO error: Invalid argument (os error 22)"},
      {"list_directory", R"({"path":"."})", "IO error: Invalid argument (os error 22)"},
      {"move_entries", R"({"paths":["/tmp/x","keep"],"destDir":"/tmp"})", "invalid path"},
      {"copy_item", R"({"src":"/tmp/x","destDir":"sub"})", "invalid path"},
  };
  for (const auto& c : cases) {
    auto res = h.client->Post(std::string("/ipc/") + c.command, c.args, "application/json");
    ASSERT_TRUE(res) << c.command;
    EXPECT_EQ(res->body, qv::shell::reply_envelope(false, c.error)) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "rel_dir"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep"));
  std::filesystem::current_path(cwd, ec);
}

// A restarted program takes over the listening socket itself, with the token (already traded)
// and the keys: the port is never free for another user to take, and a page's connection made
// in between is answered by the new host.
TEST(HostGuard, HandOverPassesTheListeningSocketItself) {
  std::string state;
  int port = 0;
  std::string key, token;
  {
    RunningHost first;
    ASSERT_FALSE(first.key.empty());
    auto j = qv::core::parse_json(first.host->handover());
    ASSERT_TRUE(j && j->is_object() && (*j)["listen"].is_number_integer());
    // The exec keeps the descriptor open while the old process goes; a duplicate plays its part.
    (*j)["listen"] = ::dup((*j)["listen"].get<int>());
    state = qv::core::dump_compact(*j);
    port = first.host->port();
    key = first.key;
    token = first.token;
  }
  auto bind_as_other_user = [&] {
    return qv::test::as_unprivileged([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      return std::string(bound ? "bound" : std::strerror(errno));
    });
  };
  EXPECT_EQ(bind_as_other_user(), std::strerror(EADDRINUSE));
  const std::string cmd = R"({"taskId":1})";
  const std::string early_request = "POST /ipc/cancel_task HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                                    "\r\nX-QV-Session: " + key + "\r\nContent-Length: " + std::to_string(cmd.size()) +
                                    "\r\n\r\n" + cmd;
  Raw early(port);
  ASSERT_TRUE(early.ok());
  ASSERT_TRUE(early.send(early_request));

  RunningHost second({}, state, /*exchange=*/false);
  ASSERT_TRUE(second.bound);
  EXPECT_EQ(second.host->port(), port);
  EXPECT_EQ(second.token, token);
  std::string answer = early.read_all();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(answer_status(second, request(second, "POST", "/session", "X-QV-Token: " + token + "\r\n")), 403);
  EXPECT_EQ(answer_status(second, request(second, "POST", "/ipc/cancel_task", "X-QV-Session: " + key + "\r\n", cmd)), 200);
  EXPECT_EQ(second.host->handover(), state);

  // Damaged state starts nothing rather than a host with other secrets.
  for (const char* bad : {"{}", "not json", R"({"port":1,"token":"x","exchanged":true,"keys":[]})"}) {
    qv::shell::HttpHost broken(second.ctx, {.resume = std::string(bad)});
    EXPECT_FALSE(broken.bind()) << bad;
  }
}

// A hand-over of an earlier version names no socket: the port is bound again.
TEST(HostGuard, HandOverWithoutTheSocketBindsThePortAgain) {
  std::string state;
  int port = 0;
  std::string key;
  {
    RunningHost first;
    auto j = qv::core::parse_json(first.host->handover());
    ASSERT_TRUE(j && j->is_object());
    j->erase("listen");
    state = qv::core::dump_compact(*j);
    port = first.host->port();
    key = first.key;
  }
  RunningHost second({}, state, /*exchange=*/false);
  ASSERT_TRUE(second.bound);
  EXPECT_EQ(second.host->port(), port);
  EXPECT_EQ(answer_status(second, request(second, "POST", "/ipc/cancel_task", "X-QV-Session: " + key + "\r\n", R"({"taskId":1})")), 200);
}

namespace {

// Run as another user: keeps `count` connections to the host trying, each sending the start of
// a head and waiting; a connection that ends is opened again, up to `budget` in all. Tells
// `ready_fd` once as many have ended as are kept, stops when `stop_fd` closes, and reports how
// many ended, how many bytes came back and how many were held open for 3 s or more.
std::string flood(int port, int count, long budget, int stop_fd, int ready_fd) {
  using C = std::chrono::steady_clock;
  struct S {
    int fd = -1;
    C::time_point since;
    bool sent = false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  long opened = 0, closed = 0, bytes = 0, held = 0;
  bool told = false;
  auto open_one = [&](S& x) {
    x = S{};
    if (opened >= budget) return;
    ++opened;
    x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(x.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    x.since = C::now();
  };
  auto end_one = [&](S& x) {
    if (C::now() - x.since >= std::chrono::seconds(3)) ++held;
    ::close(x.fd);
    ++closed;
    open_one(x);
  };
  std::vector<S> socks(static_cast<std::size_t>(count));
  for (auto& x : socks) open_one(x);
  std::vector<pollfd> p(socks.size() + 1);
  for (;;) {
    p[0] = {stop_fd, POLLIN, 0};
    for (std::size_t i = 0; i < socks.size(); ++i)
      p[i + 1] = {socks[i].fd, static_cast<short>(socks[i].sent ? POLLIN : POLLOUT), 0};
    if (::poll(p.data(), p.size(), 1000) < 0 && errno != EINTR) return "poll failed";
    if (p[0].revents) break;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      S& x = socks[i];
      short r = p[i + 1].revents;
      if (x.fd < 0 || r == 0) continue;
      if (!x.sent && (r & POLLOUT) && !(r & (POLLERR | POLLHUP))) {
        if (::send(x.fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) end_one(x);
        else x.sent = true;
        continue;
      }
      char buf[512];
      ssize_t n = ::recv(x.fd, buf, sizeof buf, 0);
      if (n > 0) bytes += n;
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) end_one(x);
    }
    if (!told && closed >= count) {
      told = ::write(ready_fd, "r", 1) == 1;
    }
  }
  for (auto& x : socks) {
    if (x.fd < 0) continue;
    if (C::now() - x.since >= std::chrono::seconds(3)) ++held;
    ::close(x.fd);
  }
  return "ended=" + std::to_string(closed >= count ? count : closed) + " bytes=" + std::to_string(bytes) +
         " held=" + std::to_string(held);
}

}  // namespace

// All local clients share 127.0.0.1: another user's connections are closed as they are
// accepted, before a byte is read, so that 600 of them take nothing the user's page needs.
TEST(HostGuard, AnotherUsersConnectionsAreClosedAtAcceptAndTakeNothing) {
  RunningHost h;
  ASSERT_FALSE(h.key.empty());
  int stop[2], ready[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const int port = h.host->port();
  std::string report;
  std::thread other([&] {
    report = qv::test::as_unprivileged([&] {
      ::close(stop[1]);
      ::close(ready[0]);
      return flood(port, 600, 8000, stop[0], ready[1]);
    });
    ::close(ready[1]);
  });
  pollfd p{ready[0], POLLIN, 0};
  char b = 0;
  bool flooding = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &b, 1) == 1;
  int answered = 0;
  const std::string cmd = R"({"taskId":1})";
  for (int i = 0; i < 50; ++i)
    answered += answer_status(h, request(h, "POST", "/ipc/cancel_task", "X-QV-Session: " + h.key + "\r\n", cmd)) == 200;
  ::close(stop[1]);
  other.join();
  ::close(stop[0]);
  ::close(ready[0]);
  EXPECT_TRUE(flooding) << report;
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(report, "ended=600 bytes=0 held=0");
}
