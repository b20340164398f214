/*
 * Runs the model downloader against local HTTP servers and checks the files on disk, the requests
 * each server received and the progress events. The ModelDownload tests that transfer files go
 * through Fetch, which downloads one file with short timeouts from a list of sources tried in
 * order. The ModelCommands tests call the commands by name and choose hub and mirror through
 * environment variables, which have to be set before the call. Server handlers hold references to
 * the test's local data, so that data is declared ahead of the server.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "index/model_download.hpp"
#include "index/model_files.hpp"
#include "model_server.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::core::json;
using qv::index::DownloadTuning;
using qv::index::ModelFileRequest;
using qv::test::ModelServer;
using qv::test::RangeMode;
using qv::test::TempDir;
using qv::test::model_bytes;
using qv::test::read_file;
using qv::test::serve_file;
using qv::test::write_file;

// Path under which the tests request files; hub_like() cuts it off to build its redirect target.
constexpr const char* kRepoPrefix = "/intfloat/multilingual-e5-small/resolve/main/";

// Requests must stay on loopback whatever proxy the machine has.
void no_proxy() {
  // Programs differ in which spelling they read, so both are set; "*" exempts every host. Fetch
  // calls this before it creates its client.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
}

// The 1 s stall limit has to stay below the 2500 ms that the slow servers sleep, or the stall
// cases would end by the server closing and not by the client's timeout. The 10 ms pause unit
// keeps retries quick.
DownloadTuning quick() {
  DownloadTuning t;
  t.probe_timeout = 2s;
  t.head_timeout = 3s;
  t.stall_timeout = 1s;
  t.retry_pause_unit = 10ms;
  return t;
}

// Lower-case hex with two digits per byte, so 0x0a becomes "0a" and the result has 64 characters.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

// Folder, event recorder and client for one test case. Calls to run() on the same Fetch share the
// folder, so whatever the first call leaves behind is what the second one finds.
struct Fetch {
  TempDir dir;
  qv::test::RecordingEventSink events;
  std::unique_ptr<qv::index::HttpClient> client;
  fs::path dest;
  Fetch() {
    no_proxy();
    client = std::move(*qv::index::HttpClient::create(quick()));
    dest = dir / "tokenizer.json";
  }
  // The downloader's own names for its unfinished file and the revision tag beside it. Both
  // helpers are for tokenizer.json only; they don't follow is_model.
  fs::path partial() const { return dir / "tokenizer.json.partial"; }
  fs::path etag() const { return dir / "tokenizer.json.partial.etag"; }
  // With is_model set the file goes to model.onnx and dest is not used. An empty sha means no
  // digest is configured. Only the error's message is passed on.
  std::expected<void, std::string> run(std::vector<std::string> urls, bool is_model = false, std::string sha = {}) {
    ModelFileRequest req{std::move(urls), is_model ? dir / "model.onnx" : dest, is_model, std::move(sha)};
    auto r = qv::index::download_model_file(req, *client, events);
    if (!r) return std::unexpected(r.error().message);
    return {};
  }
};

// A file served the way the model hub serves it, resumed from what an earlier run left.
TEST(ModelDownload, ResumesOnlyWhatBelongsToTheServedFile) {
  // Both revisions have the same length, so size can't tell them apart; a wrong resume shows up in
  // the final byte comparison.
  const std::string current = model_bytes(200'000, 2);
  const std::string older = model_bytes(200'000, 1);
  struct Case {
    const char* name;
    std::string partial;     // left by an earlier run; empty: none
    std::string stored_etag;  // kept beside it
    RangeMode mode;
    // An empty string stands for a GET without a Range header. The length of the list is also the
    // exact number of GETs expected.
    std::vector<std::string> ranges;  // Range header of each GET
    // Lower bound for the first progress event: a resumed download has to count the bytes already
    // on disk. Cases that start over use 0, which accepts any value.
    std::uint64_t first_downloaded_at_least;
  };
  // A Range that starts at the file's length gets a 416. With 200,000 bytes on disk that means the
  // file is complete, and no second request follows. With 200,004 bytes the partial file can't
  // belong to this one, so it is dropped and fetched again from the start.
  const Case cases[] = {
      {"fresh", "", "", RangeMode::Honour, {""}, 0},
      {"206 continues the partial file", current.substr(0, 5000), "\"v2\"", RangeMode::Honour, {"bytes=5000-"}, 5000},
      {"206 from the wrong offset starts over", current.substr(0, 5000), "\"v2\"", RangeMode::WrongStart,
       {"bytes=5000-", ""}, 0},
      {"200 to a Range request starts over", current.substr(0, 5000), "\"v2\"", RangeMode::Ignore, {"bytes=5000-"}, 0},
      {"416 with the whole file already there", current, "\"v2\"", RangeMode::Honour, {"bytes=200000-"}, 0},
      {"416 for a partial file longer than the file", current + "junk", "\"v2\"", RangeMode::Honour,
       {"bytes=200004-", ""}, 0},
      {"changed revision answered in full", older.substr(0, 5000), "\"v1\"", RangeMode::Honour, {"bytes=5000-"}, 0},
      {"changed revision where If-Range is ignored", older.substr(0, 5000), "\"v1\"", RangeMode::IgnoreIfRange,
       {"bytes=5000-", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f;
    if (!c.partial.empty()) write_file(f.partial(), c.partial);
    if (!c.stored_etag.empty()) write_file(f.etag(), c.stored_etag);
    ModelServer server([&](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res, current, "\"v2\"", c.mode);
    });
    auto r = f.run({server.base() + kRepoPrefix + "tokenizer.json"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(f.dest), current);
    EXPECT_FALSE(fs::exists(f.partial()));
    EXPECT_FALSE(fs::exists(f.etag()));
    auto gets = server.gets();
    ASSERT_EQ(gets.size(), c.ranges.size());
    for (std::size_t i = 0; i < gets.size(); ++i) EXPECT_EQ(gets[i].range, c.ranges[i]) << "request " << i;
    if (!c.stored_etag.empty()) {
      // If-Range asks for the rest only if the tag still matches, and for the full file otherwise.
      // With "v1" stored and "v2" served, a server that honours it answers in full, so one GET is
      // enough. One that ignores it sends the tail of another revision, which has to be thrown
      // away and costs a second GET.
      EXPECT_EQ(gets[0].if_range, c.stored_etag);
    }
    auto events = f.events.payloads("model-download-progress");
    // The only case in which no body bytes are transferred: the file was already complete, so
    // there is no progress to report.
    if (c.ranges.size() == 1 && c.partial == current) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_FALSE(events.empty());
      EXPECT_GE(events.front()["downloaded"].get<std::uint64_t>(), c.first_downloaded_at_least);
      EXPECT_EQ(events.back()["downloaded"], current.size());
      EXPECT_EQ(events.back()["total"], current.size());
      EXPECT_EQ(events.back()["pct"], 100);
      EXPECT_EQ(events.back()["is_tokenizer"], true);
    }
  }
}

TEST(ModelDownload, KeepsTheRevisionTagWhileTheFileIsPartial) {
  Fetch f;
  const std::string content = model_bytes(300'000);
  // The first answer breaks off after 100,000 bytes; the retry must name the revision it continues.
  int calls = 0;
  ModelServer server([&](const httplib::Request& req, httplib::Response& res) {
    // The answer announces 300,000 bytes, but the provider gives up once 100,000 are sent, so the
    // client sees a body cut short.
    if (++calls == 1) {
      res.status = 200;
      res.set_header("ETag", "\"abc\"");
      res.set_content_provider(content.size(), "application/octet-stream",
                               [&](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                 if (off >= 100'000) return false;
                                 sink.write(content.data(), 100'000);
                                 return true;
                               });
      return;
    }
    serve_file(req, res, content, "\"abc\"");
  });
  auto r = f.run({server.base() + kRepoPrefix + "tokenizer.json"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(f.dest), content);
  auto gets = server.gets();
  ASSERT_EQ(gets.size(), 2u);
  // Offsets start at 0, so with bytes 0 to 99,999 kept the next one needed is 100000.
  EXPECT_EQ(gets[1].range, "bytes=100000-");
  EXPECT_EQ(gets[1].if_range, "\"abc\"");
}

TEST(ModelDownload, RejectsBodiesBelowTheMinimumAndStartsTheNextSourceClean) {
  struct Case {
    bool is_model;
    std::size_t size;
    bool accepted;
  };
  // The minimum is 102,400 bytes (100 KiB) for the tokenizer and 10,485,760 (10 MiB) for the
  // model. Each is tried one byte below, which is refused, and exactly at the limit, which is
  // accepted.
  const Case cases[] = {{false, 3000, false},
                        {false, 102'399, false},
                        {false, 102'400, true},
                        {true, 10'485'759, false},
                        {true, 10'485'760, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fetch f;
    const std::string body = model_bytes(c.size, 3);
    // Above the minimum for its kind, so the second source can only fail through leftovers of the
    // first.
    const std::string good = model_bytes(c.is_model ? 10'600'000 : 150'000, 4);
    ModelServer first([&](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, body, ""); });
    ModelServer second([&](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, good, ""); });
    const char* file = c.is_model ? "onnx/model.onnx" : "tokenizer.json";
    const fs::path dest = c.is_model ? f.dir / "model.onnx" : f.dest;
    auto r = f.run({first.base() + kRepoPrefix + file}, c.is_model);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(fs::file_size(dest), c.size);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("File too small ({} bytes), likely an error page instead of the model file", c.size));
    EXPECT_EQ(first.gets().size(), 1u) << "no retry on a source that sent a too-small file";
    EXPECT_FALSE(fs::exists(dest));
    // What was rejected must not stay in front of the real bytes.
    ASSERT_TRUE(f.run({first.base() + kRepoPrefix + file, second.base() + kRepoPrefix + file}, c.is_model));
    // Had the rejected 3000 bytes been kept, this request would ask for "bytes=3000-" and the
    // result would join two different files.
    EXPECT_EQ(second.gets().at(0).range, "");
    EXPECT_EQ(read_file(dest), good);
  }
}

TEST(ModelDownload, ChecksAConfiguredDigestBeforeTheRename) {
  const std::string content = model_bytes(120'000);
  ModelServer server([&](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, content, ""); });
  const std::string url = server.base() + kRepoPrefix + "tokenizer.json";
  {
    Fetch f;
    write_file(f.dest, "old tokenizer");
    // The body arrives whole and is large enough, so the digest alone can refuse it.
    auto r = f.run({url}, false, sha256_hex("something else"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Checksum mismatch"), std::string::npos) << r.error();
    // The old file survives because the check comes before the rename. The partial file has to go
    // as well, or the next run would continue from bytes already refused.
    EXPECT_EQ(read_file(f.dest), "old tokenizer");
    EXPECT_FALSE(fs::exists(f.partial()));
  }
  {
    Fetch f;
    write_file(f.dest, "old tokenizer");
    ASSERT_TRUE(f.run({url}, false, sha256_hex(content)));
    EXPECT_EQ(read_file(f.dest), content);
  }
}

TEST(ModelDownload, SourceFailuresAndRetries) {
  const std::string content = model_bytes(150'000);
  ModelServer missing([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  ModelServer good([&](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, content, ""); });
  const std::string file = std::string(kRepoPrefix) + "tokenizer.json";
  {
    // A 404 ends its source at once; the next source delivers.
    Fetch f;
    ASSERT_TRUE(f.run({missing.base() + file, good.base() + file}));
    EXPECT_EQ(missing.gets().size(), 1u);
    EXPECT_EQ(read_file(f.dest), content);
  }
  {
    // Both fail: the error is the last source's; a refused connection is retried three times.
    Fetch f;
    // Nothing is expected to listen on port 1, so the connection is refused. The same two sources
    // are then tried in reverse order, which shows that the reported error follows the position in
    // the list and not the kind of failure.
    auto r = f.run({"http://127.0.0.1:1" + file, missing.base() + file});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download failed: HTTP 404 Not Found");
    r = f.run({missing.base() + file, "http://127.0.0.1:1" + file});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Connection failed: ")) << r.error();
  }
  {
    // A refusal whose body never arrives is judged by its status as soon as its head is in.
    ModelServer refuses_slowly([&](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      // Announces 1000 bytes and sends none. A client that waited for the body would run into the
      // 1 s stall limit and report that instead of the 503.
      res.set_content_provider(1000, "text/html", [&](std::size_t, std::size_t, httplib::DataSink&) {
        std::this_thread::sleep_for(2500ms);
        return false;
      });
    });
    Fetch f;
    auto r = f.run({refuses_slowly.base() + file});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(refuses_slowly.gets().size(), 1u);
  }
  {
    // A body that stops arriving is continued by the next attempt from the bytes written.
    Fetch f;
    int calls = 0;
    ModelServer stalls([&](const httplib::Request& req, httplib::Response& res) {
      if (++calls > 1) return serve_file(req, res, content, "");
      res.status = 200;
      res.set_content_provider(content.size(), "application/octet-stream",
                               [&](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends 40,000 bytes. The second sleeps past the
                                 // stall limit, so the client gives up first and has to keep what
                                 // it wrote.
                                 if (off > 0) {
                                   std::this_thread::sleep_for(2500ms);
                                   return false;
                                 }
                                 sink.write(content.data(), 40'000);
                                 return true;
                               });
    });
    ASSERT_TRUE(f.run({stalls.base() + file}));
    EXPECT_EQ(read_file(f.dest), content);
    auto gets = stalls.gets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].range, "bytes=40000-");
  }
}

TEST(ModelDownload, ProgressPercentAndLabels) {
  // Percentages are rounded down: 999 of 1000 is 99.9 and shows as 99, so 100 isn't reported
  // early. An unknown total of 0 gives 0 instead of a division by zero, and more bytes than the
  // total stays at 100.
  EXPECT_EQ(qv::index::progress_pct(1, 3), 33u);
  EXPECT_EQ(qv::index::progress_pct(5, 0), 0u);
  EXPECT_EQ(qv::index::progress_pct(999, 1000), 99u);
  EXPECT_EQ(qv::index::progress_pct(2000, 1000), 100u);

  // The label is the bare host of the source that the URL belongs to; a URL from neither source
  // comes back whole.
  qv::index::ModelSources s{"https://hub.example.com", "https://hub-mirror.example.org", "p/m"};
  EXPECT_EQ(qv::index::model_source_label(s, "https://hub-mirror.example.org/p/m/resolve/main/x"),
            "hub-mirror.example.org");
  EXPECT_EQ(qv::index::model_source_label(s, "https://hub.example.com/p/m/resolve/main/x"), "hub.example.com");
  EXPECT_EQ(qv::index::model_source_label(s, "https://elsewhere.net/x"), "https://elsewhere.net/x");

  struct Order {
    bool hub, mirror;
    const char* locale;
    bool mirror_first;
  };
  // When exactly one flag is set, that source goes first whatever the locale. The locale decides
  // only when both flags agree: "zh" and "zh-CN" put the mirror first, while "ZH-cn" doesn't, as
  // the match is case-sensitive, and an empty locale keeps the hub first.
  const Order orders[] = {{false, false, "en-US", false}, {true, true, "zh-CN", true}, {false, true, "en-US", true},
                          {true, false, "zh-CN", false},  {true, true, "ZH-cn", false}, {true, true, "", false},
                          {false, false, "zh", true}};
  for (const auto& o : orders) {
    EXPECT_EQ(qv::index::use_mirror_first(o.hub, o.mirror, o.locale), o.mirror_first)
        << o.hub << o.mirror << o.locale;
  }
  EXPECT_EQ(qv::index::status_with_reason(404), "404 Not Found");
  EXPECT_EQ(qv::index::status_with_reason(599), "599 <unknown status code>");
}

// The commands as the front end calls them.
struct ModelCommands : ::testing::Test {
  // Members are built in declaration order, so the harness is set up before model_dir reads HOME
  // below.
  qv::test::CommandHarness h;
  fs::path model_dir = fs::path(getenv("HOME")) / ".quorrelin" / "models" / "multilingual-e5-small";
  // Both files have exactly the smallest size the downloader accepts; one byte less and each
  // download here would be refused.
  const std::string model = model_bytes(10'485'760, 5);
  const std::string tokenizer = model_bytes(102'400, 6);
  void SetUp() override { no_proxy(); }
  // The hub redirects file requests elsewhere on its host, as content hosts do.
  ModelServer::Handler hub_like() {
    // Captures the fixture itself, which outlives the servers because those are local to the test
    // bodies.
    return [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.starts_with("/cdn/")) {
        serve_file(req, res, req.path.ends_with("model.onnx") ? model : tokenizer, "\"x\"");
      } else if (req.path.starts_with(kRepoPrefix)) {
        res.status = 302;
        // A Location without a host: "onnx/model.onnx" becomes "/cdn/onnx/model.onnx", which the
        // client resolves against the server it asked. The HTML body of the redirect must not end
        // up in the file.
        res.set_header("Location", "/cdn/" + req.path.substr(std::string(kRepoPrefix).size()));
        res.set_content("<html>moved</html>", "text/html");
      } else {
        res.status = 404;
      }
    };
  }
};

TEST_F(ModelCommands, StatusBeforeAndAfterADownloadFromTheHub) {
  json before = h.ok("ai_model_status");
  EXPECT_EQ(before.dump(), json({{"loaded", false}, {"model_path", model_dir.string()}, {"model_size", 0}}).dump());
  // Looks at the raw reply, since the order of the keys is lost once it is parsed and compared by
  // value.
  auto raw = h.call("ai_model_status");
  EXPECT_TRUE(raw.text.starts_with("{\"loaded\":false,\"model_path\":")) << raw.text;

  ModelServer hub(hub_like());
  setenv("QV_MODEL_HUB_URL", hub.base().c_str(), 1);
  // A mirror that can't be reached, so the files can only have come from the hub.
  setenv("QV_MODEL_MIRROR_URL", "http://localhost:1", 1);
  EXPECT_EQ(h.ok("download_embedding_model"), "Model download complete");
  EXPECT_EQ(read_file(model_dir / "model.onnx"), model);
  EXPECT_EQ(read_file(model_dir / "tokenizer.json"), tokenizer);
  EXPECT_FALSE(fs::exists(model_dir / "model.onnx.partial"));

  json after = h.ok("ai_model_status");
  EXPECT_EQ(after["loaded"], true);
  EXPECT_EQ(after["model_size"], 10'485'760u);
  auto st = qv::index::model_files_status();
  EXPECT_TRUE(st.model_present && st.tokenizer_present);

  auto events = h.events.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "model-download-progress");
  // Sent before the size is known, hence total 0 and pct 0. The source is the host without its
  // port.
  EXPECT_EQ(events.front().payload,
            R"({"downloaded":0,"is_tokenizer":false,"pct":0,"source":"127.0.0.1","total":0})");
  auto payloads = h.events.payloads("model-download-progress");
  auto first_tok = std::find_if(payloads.begin(), payloads.end(), [](const json& p) { return p["is_tokenizer"] == true; });
  ASSERT_NE(first_tok, payloads.end());
  EXPECT_EQ((*first_tok)["pct"], 0);
  // The event just before the first tokenizer event is the model's last one, so the model is
  // finished before the tokenizer starts. Stepping back is valid because the first event was shown
  // above to be the model's.
  EXPECT_EQ((first_tok - 1)->at("pct"), 100);
  EXPECT_EQ(payloads.back()["downloaded"], 102'400u);
  EXPECT_EQ(payloads.back()["pct"], 100);
  int heads = 0;
  // Redirected requests go to /cdn/ and aren't counted. A single HEAD serves the whole command;
  // the files get none of their own.
  for (auto& r : hub.requests()) heads += r.method == "HEAD" && r.path.starts_with(kRepoPrefix);
  EXPECT_EQ(heads, 1);

  // With both files present a call only probes.
  h.events.clear();
  EXPECT_EQ(h.ok("download_embedding_model"), "Model download complete");
  EXPECT_TRUE(h.events.events().empty());
}

TEST_F(ModelCommands, UnreachableHubFallsBackToTheMirror) {
  // A model below the presence size is fetched again; status reports what is there meanwhile.
  fs::create_directories(model_dir);
  write_file(model_dir / "model.onnx", std::string(5'000'000, 'm'));
  json st = h.ok("ai_model_status");
  EXPECT_EQ(st["loaded"], true);
  EXPECT_EQ(st["model_size"], 5'000'000u);

  ModelServer mirror(hub_like());
  setenv("QV_MODEL_HUB_URL", "http://127.0.0.1:1", 1);
  setenv("QV_MODEL_MIRROR_URL", mirror.base("localhost").c_str(), 1);
  // This locale would prefer the hub if both answered, so only the failed probe can move the
  // mirror to the front.
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(h.ok("download_embedding_model"), "Model download complete");
  EXPECT_EQ(read_file(model_dir / "model.onnx"), model);
  // Even the first event has to name the mirror; trying the hub first and falling back later would
  // leave events from 127.0.0.1.
  for (auto& p : h.events.payloads("model-download-progress")) EXPECT_EQ(p["source"], "localhost");
}

TEST_F(ModelCommands, FailuresCarryThePrefix) {
  // One server acts as both hub and mirror, so gets() holds the requests made to either.
  ModelServer down([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  setenv("QV_MODEL_HUB_URL", down.base().c_str(), 1);
  setenv("QV_MODEL_MIRROR_URL", down.base("localhost").c_str(), 1);
  // The first prefix comes from the command, the second from the downloader.
  EXPECT_EQ(h.err("download_embedding_model"), "Model download failed: Download failed: HTTP 503 Service Unavailable");
  for (auto& r : down.gets()) EXPECT_TRUE(r.path.ends_with("model.onnx")) << "no tokenizer request after a failure";

  // A second download while one runs would write the same partial files.
  int fd = ::open((model_dir / ".download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // O_CREAT makes the lock file but not its folder, which has to exist by now.
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the opened file, not to the process, so the command's own open of the
  // same file conflicts with this one even though both run in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The command has to fail at once. The lock is released only after it returns, so waiting for it
  // would hang the test.
  EXPECT_EQ(h.err("download_embedding_model"), "Model download failed: another download of the model files is running");
  ::close(fd);
}

}  // namespace
