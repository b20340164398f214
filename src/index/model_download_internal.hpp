#pragma once
// The pieces of the model download behind model_download.hpp, shared by the files that hold them:
// the HTTP client and its requests (model_download_http.cpp), one exchange's response head
// (model_download_exchange.cpp), checking and placing a finished file (model_download_place.cpp),
// the resumable download of one file (model_download_file.cpp) and the command (model_download.cpp).
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "index/model_download.hpp"

namespace qv::index::download_detail {

using Clock = std::chrono::steady_clock;

inline long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A libcurl easy handle with the client's settings, cleaned up on scope exit; h is null when
// libcurl could not make one.
struct EasyHandle {
  CURL* h;
  explicit EasyHandle(const HttpClient& c) : h(static_cast<CURL*>(c.new_handle())) {}
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

// Header values.
std::string_view trim_header(std::string_view s);
// "bytes <first>-<last>/<len>" gives first.
std::optional<std::uint64_t> content_range_start(std::string_view v);
// "bytes */<len>" gives len.
std::optional<std::uint64_t> unsatisfied_range_length(std::string_view v);

// One HTTP exchange and what the head of its final response said; the static callbacks are
// libcurl's, with the exchange as their user data.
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

  static std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* user);
  static std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* user);
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

enum class Verdict { Continue, Success, SourceFail, AttemptFail, Restart, CompleteOnDisk };

struct Outcome {
  Verdict kind;
  std::string error;
};

// "<name>.partial" and the revision tag it was fetched at, "<name>.partial.etag".
struct PartialFile {
  std::filesystem::path data, etag;

  std::uint64_t size() const;
  // The partial file and its revision tag go together: neither outlives the other's reset.
  void discard() const;
};

// Checks the complete partial file (size, SHA-256 when the request names one), syncs it and
// gives it the final name: Success, or SourceFail with the reason.
Outcome place_checked_file(const PartialFile& partial, const ModelFileRequest& req, std::uint64_t size,
                           std::uint64_t min_size);

}  // namespace qv::index::download_detail
