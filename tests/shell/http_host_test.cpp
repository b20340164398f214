#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/http_host.hpp"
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

// A host over a small front end of its own, serving on a thread.
class HostFixture : public testing::Test {
 protected:
  void SetUp() override {
    for (auto [p, raw] : {std::pair{"/index.html", "<!doctype html><title>t</title>"},
                          std::pair{"/assets/app-1.js", "console.log(1)"}})
      packed_.push_back({p, raw, brotli(raw)});
    for (const auto& p : packed_)
      files_.push_back({p.path.c_str(), reinterpret_cast<const unsigned char*>(p.br.data()), p.br.size(), p.raw.size()});
    ctx_ = qv::shell::build_app_context(files_);
    host_ = std::make_unique<qv::shell::HttpHost>(ctx_, qv::shell::HttpHostOptions{});
    dispatcher_ = std::make_unique<qv::ipc::Dispatcher>(*host_);
    qv::ipc::register_all_commands(*dispatcher_);
    host_->attach(*dispatcher_);
    ASSERT_TRUE(host_->bind());
    thread_ = std::thread([this] { host_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", host_->port());
    std::string token = host_->address().substr(host_->address().find("token=") + 6);
    auto res = client_->Get("/?token=" + token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    std::string set = res->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    client_->set_default_headers({{"Cookie", cookie_}, {"Origin", origin()}});
  }
  void TearDown() override {
    host_->stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(host_->port()); }

  std::vector<Packed> packed_;
  std::vector<EmbeddedFile> files_;
  qv::shell::AppContext ctx_;
  std::unique_ptr<qv::shell::HttpHost> host_;
  std::unique_ptr<qv::ipc::Dispatcher> dispatcher_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

}  // namespace

TEST_F(HostFixture, ServesTheEmbeddedFilesUnderThePolicy) {
  auto index = client_->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:");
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
    sse.Get("/events", {{"Cookie", cookie_}}, [&](const char* data, size_t n) {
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
}

TEST_F(HostFixture, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(host_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "POST /ipc/cancel_task HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) +
                    "\r\nOrigin: " + origin() + "\r\nCookie: " + cookie_ +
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
