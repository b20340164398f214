#include "index/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/digest.hpp"
#include "core/file_read.hpp"
#include "core/lifetime.hpp"
#include "core/error.hpp"
#include "core/json_store.hpp"
#include "core/locale.hpp"
#include "index/model_files.hpp"
#include "core/events.hpp"

namespace qv::index {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes <first>-<last>/<len>" gives first.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(trim(v.substr(0, dash)));
}

// "bytes */<len>" gives len.
std::optional<std::uint64_t> unsatisfied_range_length(std::string_view v) {
  if (!v.starts_with("bytes */")) return std::nullopt;
  return parse_u64(trim(v.substr(8)));
}

std::string read_small_file(const fs::path& p) {
  auto f = core::open_regular_file_at(AT_FDCWD, p.c_str(), O_NOFOLLOW);
  if (!f || f->size >= 4096) return {};
  return std::string(trim(core::read_up_to(f->fd.get(), 4096).value_or(std::string())));
}

// SHA-256 of a file as lower-case hex; fsyncs the file on the way so that what was checked is
// what is on disk before the rename.
std::expected<std::string, std::string> sync_and_digest(const fs::path& p, bool digest) {
  core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(core::errno_text(errno));
  ::fsync(fd.get());
  if (!digest) return std::string();
  auto hex = core::sha256_fd_hex(fd.get());
  if (!hex)
    return std::unexpected(hex.error() == ENOSYS ? std::string("SHA-256 is not available") : core::errno_text(hex.error()));
  return *hex;
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

HttpClient::HttpClient(const DownloadTuning& tuning) : tuning_(tuning), share_(std::make_unique<Share>()) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const DownloadTuning& tuning) {
  ensure_curl_global();
  std::unique_ptr<HttpClient> c(new HttpClient(tuning));
  Share* s = c->share_.get();
  s->handle = curl_share_init();
  if (s->handle == nullptr) return std::unexpected(std::string("cannot create the HTTP client"));
  auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = +[](CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  };
  curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
  for (auto what : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    if (curl_share_setopt(s->handle, CURLSHOPT_SHARE, what) != CURLSHE_OK) {
      return std::unexpected(std::string("cannot create the HTTP client"));
    }
  }
  return c;
}

void* HttpClient::new_handle() const {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tuning_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(tuning_.request_limit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quorrelin/" QV_VERSION);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  return h;
}

namespace {

struct EasyHandle {
  CURL* h;
  explicit EasyHandle(const HttpClient& c) : h(static_cast<CURL*>(c.new_handle())) {}
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

std::string status_with_reason(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kReasons)
    if (c == code) return fmt::format("{} {}", code, text);
  return fmt::format("{} <unknown status code>", code);
}

bool probe_model_source(const HttpClient& client, const std::string& url) {
  EasyHandle e(client);
  if (e.h == nullptr) {
    fmt::print(stderr, "Source probe failed ({}): cannot create a request\n", url);
    return false;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.tuning().probe_timeout.count()));
  CURLcode rc = curl_easy_perform(e.h);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    fmt::print(stderr, "Source probe timeout ({}): {}s\n", url, whole_seconds(client.tuning().probe_timeout));
    return false;
  }
  if (rc != CURLE_OK) {
    fmt::print(stderr, "Source probe failed ({}): {}\n", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    return false;
  }
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  fmt::print(stderr, "Source probe {} -> HTTP {}\n", url, status_with_reason(code));
  return code < 500;
}

std::uint32_t progress_pct(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  double pct = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  pct = std::max(std::min(pct, 100.0), 0.0);
  return static_cast<std::uint32_t>(pct);
}

void emit_model_download_progress(core::EventSink& events, const ModelDownloadProgress& p) {
  const std::uint32_t pct = progress_pct(p.downloaded, p.total);
  fmt::print(stderr, "{}{}: {}%\n",
             p.is_tokenizer ? "Downloading Tokenizer from " : "Downloading multilingual-e5-small model from ", p.source,
             pct);
  core::json payload = {{"downloaded", p.downloaded},
                        {"is_tokenizer", p.is_tokenizer},
                        {"pct", pct},
                        {"source", p.source},
                        {"total", p.total}};
  try {
    events.emit("model-download-progress", payload);
  } catch (...) {
    // A page that cannot take the event does not stop the download.
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

enum class Verdict { Continue, Success, SourceFail, AttemptFail, Restart, CompleteOnDisk };

struct Outcome {
  Verdict kind;
  std::string error;
};

// One HTTP exchange and what the head of its final response said.
struct Exchange {
  std::chrono::milliseconds head_timeout{}, stall_timeout{};
  Clock::time_point start = Clock::now();
  Clock::time_point last_data = start;
  long status = 0;
  bool in_head = true;
  bool has_location = false;
  bool head_handled = false;
  std::optional<std::uint64_t> content_length;
  std::string content_range, etag;
  enum class Abort { None, HeadTimeout, Stall, Decided } abort = Abort::None;
  std::function<bool()> on_head;
  std::function<bool(const char*, std::size_t)> on_data;

  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or an interim reply): forget the last one's head.
      x->in_head = true;
      x->has_location = false;
      x->content_length.reset();
      x->content_range.clear();
      x->etag.clear();
      auto sp = line.find(' ');
      x->status = 0;
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), x->status);
      }
    } else if (trim(line).empty()) {
      bool followed = x->status / 100 == 1 || (x->status / 100 == 3 && x->has_location);
      if (!followed) {
        x->in_head = false;
        x->last_data = Clock::now();
      }
    } else if (iequals_prefix(line, "content-length:")) {
      x->content_length = parse_u64(trim(line.substr(15)));
    } else if (iequals_prefix(line, "content-range:")) {
      x->content_range = std::string(trim(line.substr(14)));
    } else if (iequals_prefix(line, "etag:")) {
      x->etag = std::string(trim(line.substr(5)));
    } else if (iequals_prefix(line, "location:")) {
      x->has_location = true;
    }
    return size * n;
  }

  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (!x->head_handled) {
      x->head_handled = true;
      if (!x->on_head()) {
        x->abort = Abort::Decided;
        return 0;
      }
    }
    if (!x->on_data(p, size * n)) {
      x->abort = Abort::Decided;
      return 0;
    }
    x->last_data = Clock::now();
    return size * n;
  }

  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    // The partial file stays for the next run to resume.
    if (core::shutdown_requested()) return 1;
    auto now = Clock::now();
    if (x->in_head && !x->head_handled) {
      if (now - x->start > x->head_timeout) {
        x->abort = Abort::HeadTimeout;
        return 1;
      }
    } else if (now - x->last_data > x->stall_timeout) {
      x->abort = Abort::Stall;
      return 1;
    }
    return 0;
  }
};

class FileDownload {
 public:
  FileDownload(const ModelFileRequest& req, const HttpClient& client, core::EventSink& events)
      : req_(req), client_(client), events_(events) {
    const fs::path& dest = req.destination;
    std::string name = dest.has_filename() ? core::to_valid_utf8(dest.filename().string()) : "download";
    partial_ = dest.parent_path() / (name + ".partial");
    etag_path_ = dest.parent_path() / (name + ".partial.etag");
    min_size_ = req.is_model ? kModelMinSize : kTokenizerMinSize;
  }

  std::expected<void, std::string> run() {
    const ModelSources sources = model_sources();
    const auto& t = client_.tuning();
    for (std::size_t i = 0; i < req_.sources.size(); ++i) {
      url_ = req_.sources[i];
      label_ = model_source_label(sources, url_);
      resume_from_ = partial_size();
      std::optional<std::string> last_error;
      std::optional<std::string> source_error;
      for (int attempt = 1; attempt <= t.attempts; ++attempt) {
        if (core::shutdown_requested()) return std::unexpected(std::string("The program is closing"));
        if (attempt > 1) {
          auto pause = t.retry_pause_unit * (1 << (attempt - 1));
          fmt::print(stderr, "Retrying in {}s... (attempt {}/{}, resume_from={} bytes)\n", whole_seconds(pause), attempt,
                     t.attempts, resume_from_);
          std::this_thread::sleep_for(pause);
          if (core::shutdown_requested()) return std::unexpected(std::string("The program is closing"));
        }
        Outcome o = attempt_with_restart();
        if (o.kind == Verdict::Success) return {};
        if (o.kind == Verdict::SourceFail) {
          source_error = o.error;
          break;
        }
        if (!o.error.empty()) last_error = o.error;
      }
      std::string err = source_error ? *source_error : last_error.value_or("Unknown error");
      fmt::print(stderr, "Download attempt {} failed (URL: {}): {}\n", i + 1, url_, err);
      if (i + 1 == req_.sources.size()) return std::unexpected(err);
    }
    return std::unexpected(std::string("All download sources failed"));
  }

 private:
  std::uint64_t partial_size() const {
    struct stat st {};
    if (::stat(partial_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // The partial file and its revision tag go together: neither outlives the other's reset.
  void discard_partial() {
    ::unlink(etag_path_.c_str());
    ::unlink(partial_.c_str());
    resume_from_ = 0;
  }

  // A reply that cannot continue the partial file makes one fresh request at once.
  Outcome attempt_with_restart() {
    Outcome o = exchange();
    if (o.kind != Verdict::Restart) return o;
    discard_partial();
    o = exchange();
    if (o.kind == Verdict::Restart) return {Verdict::AttemptFail, "The server's reply does not fit the request"};
    return o;
  }

  Outcome finish(std::uint64_t size) {
    if (size < min_size_) {
      discard_partial();
      return {Verdict::SourceFail,
              fmt::format("File too small ({} bytes), likely an error page instead of the model file", size)};
    }
    auto digest = sync_and_digest(partial_, !req_.sha256.empty());
    if (!digest) return {Verdict::SourceFail, digest.error()};
    if (!req_.sha256.empty() && *digest != req_.sha256) {
      discard_partial();
      return {Verdict::SourceFail,
              fmt::format("Checksum mismatch: expected SHA-256 {}, received {}", req_.sha256, *digest)};
    }
    // rename replaces the old destination in one step, so there is never a moment without one.
    if (::rename(partial_.c_str(), req_.destination.c_str()) != 0) {
      return {Verdict::SourceFail, core::errno_text(errno)};
    }
    ::unlink(etag_path_.c_str());
    int dfd = ::open(req_.destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {Verdict::Success, {}};
  }

  Outcome decide_head(const Exchange& x, const std::string& sent_etag) {
    const long s = x.status;
    if (s == 416 && resume_from_ > 0) {
      // The range starts at or past the end: the partial file may already be the whole file.
      auto len = unsatisfied_range_length(x.content_range);
      if (len && *len == resume_from_) return {Verdict::CompleteOnDisk, {}};
      return {Verdict::Restart, {}};
    }
    if (s < 200 || s > 299) return {Verdict::SourceFail, "Download failed: HTTP " + status_with_reason(s)};
    bool appending = false;
    if (s == 206) {
      auto start = content_range_start(x.content_range);
      if (!start || *start != resume_from_) {
        if (resume_from_ > 0) return {Verdict::Restart, {}};
        return {Verdict::AttemptFail,
                fmt::format("Unexpected partial reply (Content-Range: {})", x.content_range)};
      }
      // Servers that ignore If-Range still name the revision they sent.
      if (resume_from_ > 0 && !sent_etag.empty() && !x.etag.empty() && x.etag != sent_etag) {
        return {Verdict::Restart, {}};
      }
      appending = resume_from_ > 0;
    }
    if (appending) {
      fd_ = ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    } else {
      ::unlink(etag_path_.c_str());
      fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      resume_from_ = 0;
      if (fd_ >= 0 && !x.etag.empty()) (void)core::write_file_atomically(etag_path_, x.etag);
    }
    if (fd_ < 0) return {Verdict::SourceFail, core::errno_text(errno)};
    total_ = x.content_length.value_or(0) + (appending ? resume_from_ : 0);
    downloaded_ = resume_from_;
    return {Verdict::Continue, {}};
  }

  Outcome exchange() {
    const auto& t = client_.tuning();
    EasyHandle e(client_);
    if (e.h == nullptr) return {Verdict::AttemptFail, "Connection failed: cannot create a request"};
    const std::string sent_etag = resume_from_ > 0 ? read_small_file(etag_path_) : std::string();
    HeaderList headers;
    if (resume_from_ > 0) {
      headers.add(fmt::format("Range: bytes={}-", resume_from_));
      if (!sent_etag.empty()) headers.add("If-Range: " + sent_etag);
    }
    Exchange x;
    x.head_timeout = t.head_timeout;
    x.stall_timeout = t.stall_timeout;
    Outcome decided{Verdict::Continue, {}};
    fd_ = -1;
    total_ = 0;
    downloaded_ = 0;
    x.on_head = [&] {
      decided = decide_head(x, sent_etag);
      return decided.kind == Verdict::Continue;
    };
    x.on_data = [&](const char* p, std::size_t n) {
      if (!core::write_all(fd_, std::string_view(p, n))) {
        decided = {Verdict::SourceFail, core::errno_text(errno)};
        return false;
      }
      downloaded_ += n;
      emit_model_download_progress(events_, {label_, downloaded_, total_, !req_.is_model});
      return true;
    };
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e.h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &Exchange::header_cb);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Exchange::write_cb);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &Exchange::progress_cb);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc == CURLE_OK && !x.head_handled) {
      x.head_handled = true;  // a reply without a body
      x.on_head();
    }
    const bool opened = fd_ >= 0;
    if (opened) {
      if (::close(fd_) != 0 && decided.kind == Verdict::Continue) decided = {Verdict::SourceFail, core::errno_text(errno)};
      fd_ = -1;
      resume_from_ = downloaded_;
    }
    if (decided.kind == Verdict::CompleteOnDisk) return finish(resume_from_);
    if (decided.kind != Verdict::Continue) return decided;
    const std::string client_text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (x.abort == Exchange::Abort::HeadTimeout) {
      return {Verdict::AttemptFail, fmt::format("Response timeout ({}s)", whole_seconds(t.head_timeout))};
    }
    if (x.abort == Exchange::Abort::Stall) {
      return {Verdict::AttemptFail, fmt::format("Data transfer stalled ({}s timeout)", whole_seconds(t.stall_timeout))};
    }
    const bool short_body = rc == CURLE_PARTIAL_FILE;
    if (rc != CURLE_OK && !short_body) {
      if (!opened && x.in_head) return {Verdict::AttemptFail, "Connection failed: " + client_text};
      return {Verdict::SourceFail, client_text};
    }
    if (!short_body && (total_ == 0 || downloaded_ == total_)) return finish(downloaded_);
    return {Verdict::AttemptFail, fmt::format("Incomplete download: {}/{} bytes", downloaded_, total_)};
  }

  const ModelFileRequest& req_;
  const HttpClient& client_;
  core::EventSink& events_;
  fs::path partial_, etag_path_;
  std::uint64_t min_size_ = 0;
  std::string url_, label_;
  std::uint64_t resume_from_ = 0;
  int fd_ = -1;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
};

// Two overlapping downloads would write the same partial files; the lock spans threads and
// program instances alike, since flock conflicts between separate opens of the file.
class DownloadLock {
 public:
  explicit DownloadLock(const fs::path& dir) {
    fd_ = ::open((dir / ".download.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = core::errno_text(errno);
    } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EWOULDBLOCK ? "another download of the model files is running" : core::errno_text(errno);
    }
  }
  ~DownloadLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

std::expected<void, std::string> download_model_file(const ModelFileRequest& req, const HttpClient& client,
                                                     core::EventSink& events) {
  return FileDownload(req, client, events).run();
}

std::expected<void, std::string> download_embedding_model(core::EventSink& events, const DownloadTuning& tuning) {
  auto dir = model_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  DownloadLock lock(*dir);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  auto client = HttpClient::create(tuning);
  if (!client) return std::unexpected(client.error());

  const ModelSources src = model_sources();
  const std::string hub_model = model_file_url(src.hub_base, src.repo, kModelRepoPathOfModel);
  const std::string mirror_model = model_file_url(src.mirror_base, src.repo, kModelRepoPathOfModel);
  const HttpClient& c = **client;
  auto hub_probe = std::async(std::launch::async, [&] { return probe_model_source(c, hub_model); });
  const bool mirror_reachable = probe_model_source(c, mirror_model);
  const bool hub_reachable = hub_probe.get();
  const bool mirror_first = use_mirror_first(hub_reachable, mirror_reachable, core::get_os_locale().value_or(""));
  fmt::print(stderr, "Model source selection: official_reachable={}, mirror_reachable={}, use_mirror_first={}\n",
             hub_reachable, mirror_reachable, mirror_first);

  auto ordered = [&](const char* repo_path) {
    std::vector<std::string> urls = {model_file_url(src.hub_base, src.repo, repo_path),
                                     model_file_url(src.mirror_base, src.repo, repo_path)};
    if (mirror_first) std::swap(urls[0], urls[1]);
    return urls;
  };
  const ModelFilesStatus status = model_files_status();
  for (bool is_model : {true, false}) {
    if (is_model ? status.model_present : status.tokenizer_present) continue;
    ModelFileRequest req;
    req.sources = ordered(is_model ? kModelRepoPathOfModel : kModelRepoPathOfTokenizer);
    req.destination = *dir / (is_model ? kModelFileName : kTokenizerFileName);
    req.is_model = is_model;
    req.sha256 = expected_sha256(is_model);
    emit_model_download_progress(events, {model_source_label(src, req.sources[0]), 0, 0, !is_model});
    auto r = download_model_file(req, c, events);
    if (!r) return r;
  }
  return {};
}

core::Result<void> download_model(core::EventSink& events) {
  auto r = download_embedding_model(events);
  if (!r) return std::unexpected(core::AppErrorKind::other("Model download failed: " + r.error()));
  return {};
}

}  // namespace qv::index
