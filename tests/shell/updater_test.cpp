/*
 * Exercises the updater from version comparison to the replaced program file. A local HTTP server
 * in the fixture hands out a manifest and packages, the minisign tool signs them, and a small file
 * in a temporary folder plays the installed program. Tests call check and install directly with
 * the fixture's settings, or go through Service, where check must find an offer before install can
 * use it. Hit counters on the server show whether a refusal came before any request was made.
 */
#include "shell/updater.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace up = qv::shell::update;
using qv::test::read_file;
using qv::test::TempDir;
using qv::test::write_file;

namespace {

std::string b64(std::string_view s) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For "sig" that is 4 * ((3 + 2) / 3) + 1 = 5 bytes; the returned count, 4, leaves out the NUL,
  // so the resize drops it.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Callers only compare the result with 0, which means that the command ran and succeeded.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Key pairs and signatures made by the minisign tool itself, so the verifier is checked
// against the format as it is written in the wild.
struct Keys {
  fs::path dir;
  std::string pub_b64;  // Base64 of the public-key file, as the build setting holds it
  fs::path sec;
  Keys(const fs::path& d, const std::string& name) : dir(d) {
    fs::path pub = d / (name + ".pub");
    sec = d / (name + ".key");
    // -W makes a key without a password, so neither this call nor a later signing stops to ask for
    // one.
    EXPECT_EQ(run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0);
    pub_b64 = b64(read_file(pub));
  }
  // The .minisig text for `file`; legacy: the "Ed" form over the whole file.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // Every signing of the same file writes to this same path, so callers keep the returned text
    // instead of reading the file later.
    fs::path sig = file.string() + ".minisig";
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -t 'release' -m '" +
                  file.string() + "' -x '" + sig.string() + "'"),
              0);
    return read_file(sig);
  }
};

// One package on the test server and the way it is sent. The default mode lets a test write just
// {bytes} for an ordinary download with a known length.
struct Served {
  std::string body;
  enum Mode { kWhole, kNoLength, kTruncated } mode = kWhole;
};

// Sets up the server, a key pair, the program to be replaced, a signed-for package and an empty
// dpkg database for each test. Tests change manifest_ and served_ while the server runs, since its
// handlers look at them anew on each request.
class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, before the server thread exists, but TearDown still runs. That is
    // why it asks whether the thread is joinable.
    if (run("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed";
    keys_ = std::make_unique<Keys>(dir_.path(), "test");
    server_.Get("/quorrelin/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted on arrival, so a test can tell a request that was never sent from one whose answer
      // was turned down.
      ++manifest_hits_;
      res.set_content(manifest_, "application/json");
    });
    // This route does not count its own hits. If the counter moves after a request here, the
    // client has followed the redirect.
    server_.Get("/redirect/quorrelin/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base() + "/quorrelin/latest.json");
    });
    server_.Get(R"(/pkg/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++package_hits_;
      auto it = served_.find(req.matches[1].str());
      if (it == served_.end()) {
        res.status = 404;
        return;
      }
      // The content providers below run after this handler has returned, so they share ownership
      // of the body instead of pointing into a local.
      auto body = std::make_shared<std::string>(it->second.body);
      switch (it->second.mode) {
        case Served::kWhole:
          res.set_content(*body, "application/octet-stream");
          break;
        case Served::kNoLength:
          // Chunked transfer sends no Content-Length, so the client cannot know the size in
          // advance and has to apply its limit while it receives.
          res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
            if (off >= body->size()) {
              sink.done();
              return true;
            }
            // Pieces of at most 700 bytes: a body of 3000 goes out as four full pieces and one of
            // 200.
            return sink.write(body->data() + off, std::min<size_t>(700, body->size() - off));
          });
          break;
        case Served::kTruncated:
          // Announces the whole length, then stops half-way.
          res.set_content_provider(body->size(), "application/octet-stream",
                                   [body](size_t off, size_t, httplib::DataSink& sink) {
                                     // For 3000 bytes the first call sends 1500. The next one
                                     // comes with off at 1500, and returning false breaks off the
                                     // transfer short of the announced length.
                                     if (off >= body->size() / 2) return false;
                                     return sink.write(body->data(), body->size() / 2);
                                   });
          break;
      }
    });
    // Binding comes first because the port has to be known before any URL is built;
    // listen_after_bind then blocks, so it gets a thread of its own.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });

    // The program has a folder to itself, so anything else found there after an install was left
    // behind by it.
    program_ = dir_ / "bin" / "quorrelin";
    fs::create_directories(program_.parent_path());
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0751);
    package_ = dir_ / "package";
    std::string bytes(3000, 'x');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(package_, bytes);

    settings_.host = base();
    settings_.public_key = keys_->pub_b64;
    // Without this setting the updater refuses the plain http address of the test server.
    settings_.loopback_http = true;
    // A dpkg database of the test's own, empty unless a test installs a package into it: the
    // machine's own is slow to search.
    db_ = dir_ / "dpkg";
    fs::create_directories(db_ / "info");
    fs::create_directories(db_ / "updates");
    write_file(db_ / "status", "");
    settings_.package_database = db_.string();
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return; joining before that would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Builds a manifest with one package, whose URL is always /pkg/good. The signature is Base64 of
  // the plain text "sig", enough for tests that only check for an offer; a test that installs from
  // the manifest has to put in a real one.
  std::string manifest(const std::string& version, const std::string& machine = up::package_key()) const {
    qv::core::json m = {{"version", version},
                        {"notes", "<b>notes</b>"},
                        {"packages", {{machine, {{"url", base() + "/pkg/good"}, {"signature", b64("sig")}}}}}};
    return m.dump();
  }

  // Makes an offer without going through a manifest. The signature here is the .minisig text
  // itself, not the Base64 form that a manifest carries.
  up::Offer offer(const std::string& name, const std::string& signature) const {
    return {"1.0.0", "", base() + "/pkg/" + name, signature};
  }

  // Names everything beside the program in its folder, such as a partly written download. An
  // install has to leave this list empty whether it succeeds or fails.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(program_.parent_path()))
      if (e.path() != program_) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Keys> keys_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string manifest_;
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> manifest_hits_{0};
  std::atomic<int> package_hits_{0};
  std::map<std::string, Served> served_;
  fs::path program_, package_, db_;
  up::Settings settings_;
};

}  // namespace

// An order of 1 means that the first version is higher, and nullopt that one of them is not a
// valid version. Numeric parts compare as numbers, so beta.2 comes before beta.11 although it
// would sort after it as text. Build metadata after the plus sign does not count.
TEST(UpdateVersions, FollowSemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"0.9.27", "0.9.27", 0},
      {"0.10.0", "0.9.27", 1},  // numbers, not text
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "0.9.27", std::nullopt},
      {"01.0.0", "0.9.27", std::nullopt},
      {"1.0.0-", "0.9.27", std::nullopt},
      {"1.0.0-01", "0.9.27", std::nullopt},
      {"v1.0.0", "0.9.27", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    if (c.order) {
      // Swapping the arguments has to flip the sign, and equal versions stay at 0. Malformed pairs
      // are tried in one direction only.
      EXPECT_EQ(up::compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

// A pre-release ranks below its own release: 0.9.28-beta.1 is still above the running 0.9.27, but
// 0.9.27-rc.1 is not. A manifest that is broken or has no package for this machine gives no offer,
// not a failure that the caller must handle.
TEST_F(UpdaterTest, OffersOnlyAHigherVersionWithAPackageForThisMachine) {
  struct Case {
    const char* name;
    std::string manifest;
    bool offered;
  } cases[] = {
      {"equal", manifest("0.9.27"), false},
      {"lower", manifest("0.9.3"), false},
      {"higher", manifest("0.10.0"), true},
      {"pre-release of the next", manifest("0.9.28-beta.1"), true},
      {"pre-release of the running", manifest("0.9.27-rc.1"), false},
      {"malformed", manifest("1.0"), false},
      {"other machine only", manifest("1.0.0", "linux-riscv64"), false},
      {"not json", "{\"version\":", false},
      {"no packages", R"({"version":"2.0.0"})", false},
  };
  for (const auto& c : cases) {
    manifest_ = c.manifest;
    auto got = up::check(settings_, "0.9.27");
    EXPECT_EQ(got.has_value(), c.offered) << c.name;
    if (got && c.offered) {
      EXPECT_EQ(got->notes, "<b>notes</b>") << c.name;
      // The manifest holds this in Base64, so check has to decode it before it fills in the offer.
      EXPECT_EQ(got->signature, "sig") << c.name;
    }
  }
}

TEST_F(UpdaterTest, PlainHttpIsRefusedWithoutTheHookAndOnRedirects) {
  manifest_ = manifest("2.0.0");
  // Shows first that this manifest does lead to an offer, so the refusals below can only come from
  // the changed settings.
  ASSERT_TRUE(up::check(settings_, "0.9.27"));
  int hits = manifest_hits_;

  up::Settings plain = settings_;
  plain.loopback_http = false;
  EXPECT_FALSE(up::check(plain, "0.9.27"));
  EXPECT_EQ(manifest_hits_, hits) << "no request may go out over plain http";

  // Even the hooked host may not redirect to plain http.
  up::Settings redirected = settings_;
  redirected.host = base() + "/redirect";
  EXPECT_FALSE(up::check(redirected, "0.9.27"));
  // The redirect target is the counted manifest route, so an unchanged count shows that the client
  // stopped at the redirect.
  EXPECT_EQ(manifest_hits_, hits);

  // The hook itself takes plain http only on a loopback address.
  qv::core::NullEventSink sink;
  up::Service service(sink, "0.9.27", program_.string());
  EXPECT_FALSE(service.set_test_settings("http://203.0.113.5:8080", keys_->pub_b64));
  EXPECT_TRUE(service.set_test_settings(base(), keys_->pub_b64));
  EXPECT_EQ(service.check()["version"], "2.0.0");
}

// Each case installs one served body with one signature under a size limit. A failure must name
// its cause and leave the old program as it was; a success must put the exact bytes in place and
// report the whole download. In both cases the file mode stays and no extra file remains.
TEST_F(UpdaterTest, InstallsOnlyWhatTheKeySigned) {
  const std::string bytes = read_file(package_);
  const std::string good = keys_->sign(package_);
  const std::string legacy = keys_->sign(package_, true);
  Keys other(dir_.path(), "other");
  const std::string foreign = other.sign(package_);
  std::string altered = good;
  // Only the comment text changes, by one added character, while both signatures in the file stay.
  // The package itself still verifies, so this case fails only if the signature over the trusted
  // comment is checked too.
  altered.replace(altered.find("trusted comment: release"), 24, "trusted comment: release!");
  std::string changed = bytes;
  // Flips one bit and keeps the length, so a size check alone would not notice.
  changed[1234] ^= 1;

  served_["good"] = {bytes};
  served_["changed"] = {changed};
  served_["nolength"] = {bytes, Served::kNoLength};
  served_["truncated"] = {bytes, Served::kTruncated};

  struct Case {
    const char* name;
    std::string pkg;
    std::string signature;
    // The package has 3000 bytes: 1 << 20 leaves ample room, while 2000 is exceeded. The limit is
    // tried with and without an announced length, since in the second case only the bytes received
    // can show the excess.
    std::uint64_t cap;
    const char* error;  // nullptr: installed
  } cases[] = {
      {"prehashed signature", "good", good, 1 << 20, nullptr},
      {"legacy signature", "good", legacy, 1 << 20, nullptr},
      {"no length given", "nolength", good, 1 << 20, nullptr},
      {"one changed byte", "changed", good, 1 << 20, "does not match"},
      {"another key", "good", foreign, 1 << 20, "another key"},
      {"altered trusted comment", "good", altered, 1 << 20, "trusted comment"},
      {"missing signature", "good", "", 1 << 20, "malformed"},
      {"truncated body", "truncated", good, 1 << 20, "cannot be downloaded"},
      {"over the cap", "good", good, 2000, "larger than allowed"},
      {"over the cap without a length", "nolength", good, 2000, "larger than allowed"},
      {"missing package", "absent", good, 1 << 20, "cannot be downloaded"},
  };
  for (const auto& c : cases) {
    // An earlier case may have replaced the program, so each one starts again from the old content
    // and mode.
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0751);
    up::Settings s = settings_;
    s.max_package_bytes = c.cap;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    int finished = 0;
    // The three callbacks stand for the start with the announced size, each received piece with
    // its own size, and the end. Pieces are added up here because they are not running totals.
    up::Progress p{[&](std::optional<std::uint64_t> n) { announced = n; }, [&](std::uint64_t n) { received += n; },
                   [&] { ++finished; }};
    auto r = up::install(s, offer(c.pkg, c.signature), program_.string(), p);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
      EXPECT_EQ(read_file(program_), "old program") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(read_file(program_), bytes) << c.name;
      EXPECT_EQ(received, bytes.size()) << c.name;
      EXPECT_EQ(finished, 1) << c.name;
      // A download without a length has to report nullopt at the start, not 0 or a guess.
      EXPECT_EQ(announced, c.pkg == std::string("nolength") ? std::nullopt : std::optional<std::uint64_t>(bytes.size()))
          << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The odd mode 0751 would show a replacement that was created with default permissions instead
    // of taking over those of the old file.
    EXPECT_EQ(st.st_mode & 07777, 0751u) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdaterTest, ReplacesTheFileUnderARunningProcess) {
  // The old file is a real program that keeps running while the new one takes its name.
  fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing);
  ::chmod(program_.c_str(), 0755);
  // The added bytes make the new file differ from the old one, so the comparison after the install
  // proves that it was replaced.
  std::string bytes = read_file("/bin/sleep") + "appended";
  served_["good"] = {bytes};
  write_file(package_, bytes);
  const std::string sig = keys_->sign(package_);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program_.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Gives the child time to start the old file before the install replaces it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Linux does not let a running program's file be opened for writing, so the install has to bring
  // in a new file under the old name instead of overwriting the content.
  auto r = up::install(settings_, offer("good", sig), program_.string(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(program_), bytes);
  // With WNOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the process started from the old file still runs";
  std::error_code ec;
  // Linux adds "(deleted)" to this link once the running file has lost its name. If the link
  // cannot be read, the path is empty and the check fails.
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string().find("(deleted)"), std::string::npos);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  struct stat st {};
  ::stat(program_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, AFolderTheUserMayNotWriteGivesAClearTextAndNoRequest) {
  served_["good"] = {read_file(package_)};
  const std::string sig = keys_->sign(package_);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(program_.parent_path().c_str(), 0555);
  int hits_before = manifest_hits_;
  // Root ignores permission bits: the install runs in a child as an unprivileged user.
  int fds[2];
  // The child is a separate process, so a failed expectation in it would not count here. It sends
  // the outcome as text through this pipe, and the parent does the checking.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The groups go first and the user last, because a process that has given up root may no
    // longer change its groups. If a step fails, exit code 3 makes the test fail instead of
    // running the install as root.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = up::install(settings_, offer("good", sig), program_.string(), {});
    std::string text = r ? "installed" : r.error().message;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until the end of the pipe, which comes only when no write end is open any more. The
  // parent therefore closes its own end before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(program_.parent_path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(text.find(program_.parent_path().string()), std::string::npos) << text;
  EXPECT_NE(text.find("whatever installed it"), std::string::npos) << text;
  EXPECT_EQ(read_file(program_), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(manifest_hits_, hits_before);
}

TEST_F(UpdaterTest, TheServiceReportsProgressAsEvents) {
  const std::string bytes = read_file(package_);
  served_["good"] = {bytes};
  manifest_ = manifest("1.2.0");
  // The manifest carries the real signature of the package.
  auto m = qv::core::json::parse(manifest_);
  // The manifest field is Base64 around the whole .minisig text, so the signature is encoded once
  // more here.
  m["packages"][up::package_key()]["signature"] = b64(keys_->sign(package_));
  manifest_ = m.dump();

  qv::test::RecordingEventSink sink;
  up::Service service(sink, "0.9.27", program_.string());
  EXPECT_FALSE(service.install()) << "nothing to install before an offer";
  // The slash at the end of the host must not spoil the URL that is built from it.
  ASSERT_TRUE(service.set_test_settings(base() + "/", keys_->pub_b64));
  auto offered = service.check();
  // The whole object is compared, so the URL and the signature may not appear in it. The notes are
  // passed on under the name body, with their markup unchanged.
  EXPECT_EQ(offered, (qv::core::json{{"version", "1.2.0"}, {"body", "<b>notes</b>"}}));
  auto r = service.install();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(program_), bytes);
  std::uint64_t total = 0;
  std::vector<std::string> kinds;
  for (const auto& e : sink.events()) {
    ASSERT_EQ(e.name, "update-progress");
    auto p = qv::core::json::parse(e.payload);
    kinds.push_back(p["event"]);
    if (p["event"] == "Started") {
      EXPECT_EQ(p["data"]["contentLength"], bytes.size());
    }
    // Each event carries the size of its own piece, so the sum has to reach the full package size.
    if (p["event"] == "Progress") total += p["data"]["chunkLength"].get<std::uint64_t>();
  }
  // At the least there is one Started, one Progress and one Finished event.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(total, bytes.size());
}

// An install has to refuse when the package database lists the program, whichever of its names is
// listed or used to start it. The message names the path and points to whatever installed it. The
// last part turns this round: a listed pattern that merely matches the name does not block the
// update.
TEST_F(UpdaterTest, AProgramThatAPackageInstalledIsNeverReplacedEvenByRoot) {
  // The ownership check needs this tool to read the database, so there is nothing to test without
  // it.
  if (run("command -v dpkg-query") != 0) GTEST_SKIP() << "dpkg-query is not installed";
  // The tests run as root, who may write any folder: only the package check stands in the way.
  served_["good"] = {read_file(package_)};
  const std::string sig = keys_->sign(package_);
  // One installed package lists the file.
  write_file(db_ / "status",
             "Package: quorrelin\nStatus: install ok installed\nVersion: 0.9.27\nArchitecture: amd64\n"
             "Maintainer: Test <test@example.org>\nDescription: test\n\n");
  // Gives the same program a second path through a linked folder, so that the listed name and the
  // started name can differ.
  const fs::path linked = dir_ / "linked";
  fs::create_directory_symlink(program_.parent_path(), linked);
  const fs::path odd = program_.parent_path() / "quor*re[l]in";  // read literally, not as a pattern

  struct Case {
    const char* name;
    std::string listed;  // what the package's file list names
    fs::path program;    // the path the program runs from
  } cases[] = {
      {"listed by dpkg", "/.\n/opt\n" + program_.string() + "\n", program_},
      {"listed, started through a linked folder", program_.string() + "\n", linked / "quorrelin"},
      {"listed by the linked name", (linked / "quorrelin").string() + "\n", linked / "quorrelin"},
      {"a name with pattern characters", odd.string() + "\n", odd},
  };
  for (const auto& c : cases) {
    write_file(db_ / "info" / "quorrelin.list", c.listed);
    // Only the name with pattern characters is missing at this point; the other paths lead to the
    // program that SetUp wrote.
    if (!fs::exists(c.program)) write_file(c.program, "old program");
    auto r = up::install(settings_, offer("good", sig), c.program.string(), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.program.string()), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find("Update Quorrelin with whatever installed it."), std::string::npos)
        << c.name << ": " << r.error().message;
    EXPECT_EQ(read_file(c.program), "old program") << c.name;
    EXPECT_EQ(package_hits_, 0) << c.name << ": nothing may be fetched";
  }
  // The extra program was made by this test, so it has to go before the check for leftovers.
  fs::remove(odd);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // A pattern that matches the file is not the file: the file is replaced.
  write_file(db_ / "info" / "quorrelin.list",
             program_.parent_path().string() + "/quorrelin?\n" + program_.parent_path().string() + "/q*\n");
  // Read as a pattern, q* would match quorrelin, but as a literal name it is another file. The
  // install succeeding here also shows that the refusals above came from the package list and not
  // from the offer.
  auto r = up::install(settings_, offer("good", sig), program_.string(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(program_), read_file(package_));
}
