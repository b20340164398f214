// The HTTP side of the download: one libcurl client per command call and the probe of a source.
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "index/model_download_internal.hpp"

namespace qv::index {

using namespace download_detail;

namespace {

// curl_global_init has to run before other libcurl calls; call_once also makes concurrent first
// callers wait until it is done.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The libcurl share handle and its locks, one mutex for each kind of shared data. The destructor
// body runs before the members go, so the mutexes still exist if curl_share_cleanup takes them.
// Easy handles that use the share must be cleaned up first.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

HttpClient::HttpClient(const DownloadTuning& tuning) : tuning_(tuning), share_(std::make_unique<Share>()) {}

// Defined here, where Share is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

core::Result<std::unique_ptr<HttpClient>> HttpClient::create(const DownloadTuning& tuning) {
  ensure_curl_global();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<HttpClient> c(new HttpClient(tuning));
  Share* s = c->share_.get();
  s->handle = curl_share_init();
  if (s->handle == nullptr) return std::unexpected(core::AppErrorKind::other("cannot create the HTTP client"));
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_share_setopt needs. Shared and exclusive access both take the same mutex.
  auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = +[](CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  };
  curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, unlock);
  // The callbacks get this pointer on each call. Share lives on the heap, so its address holds
  // when the owning client is returned.
  curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
  for (auto what : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    // libcurl refuses a kind of sharing it was built without. Returning destroys c, and with it
    // the share handle.
    if (curl_share_setopt(s->handle, CURLSHOPT_SHARE, what) != CURLSHE_OK) {
      return std::unexpected(core::AppErrorKind::other("cannot create the HTTP client"));
    }
  }
  return c;
}

// The options set here are defaults for each request; a caller may replace one on its own handle,
// as the probe does with the time limit.
void* HttpClient::new_handle() const {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  // Keeps libcurl from using signals for timeouts, which act on the whole process and would
  // disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tuning_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(tuning_.request_limit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme, such as file or ftp.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quorrelin/" QV_VERSION);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  return h;
}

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

// The easy handle is cleaned up on return, which can leave its connection in the share for the
// download to reuse.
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
  // Replaces the limit that new_handle set for a full download, so a silent source costs at most 6
  // s by default, not 600.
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
  // Redirects were followed, so this is the final code. A 403 or 404 still shows that the server
  // answers and counts as reachable; a 503 does not.
  return code < 500;
}

}  // namespace qv::index
