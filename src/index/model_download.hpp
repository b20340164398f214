#pragma once
// Fetching the model files: one HTTP client per command call, a reachability probe of each
// source, and resumable downloads into "<name>.partial" that take the final name only when
// complete and checked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

// Time limits of the download. The defaults are the product's; tests shorten them.
struct DownloadTuning {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_limit{600'000};  // one request, from sending to the body's end
  std::chrono::milliseconds probe_timeout{6'000};
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds retry_pause_unit{1'000};  // pauses of 2 and 4 units between attempts
  int attempts = 3;
};

// Settings shared by every request of one command call; connections, name lookups and TLS
// sessions are reused between the probes and the downloads.
class HttpClient {
 public:
  static core::Result<std::unique_ptr<HttpClient>> create(const DownloadTuning& tuning = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const DownloadTuning& tuning() const { return tuning_; }
  // A new libcurl easy handle with the client's settings; the caller cleans it up.
  void* new_handle() const;

 private:
  explicit HttpClient(const DownloadTuning& tuning);
  struct Share;
  DownloadTuning tuning_;
  std::unique_ptr<Share> share_;
};

// "404 Not Found"; a code without a standard phrase gives "<code> <unknown status code>".
std::string status_with_reason(long code);

// HEAD request within the probe limit; reachable when a response below 500 arrives.
bool probe_model_source(const HttpClient& client, const std::string& url);

struct ModelDownloadProgress {
  std::string source;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool is_tokenizer = false;
};

std::uint32_t progress_pct(std::uint64_t downloaded, std::uint64_t total);
// One "model-download-progress" event and one line on standard error.
void emit_model_download_progress(core::EventSink& events, const ModelDownloadProgress& p);

struct ModelFileRequest {
  std::vector<std::string> sources;  // in the order to try
  std::filesystem::path destination;
  bool is_model = true;
  std::string sha256;  // lower-case hex; empty: not checked
};

// Fetches one file from the first source that delivers it. The error is that of the last
// source tried.
core::Result<void> download_model_file(const ModelFileRequest& req, const HttpClient& client,
                                       core::EventSink& events);

// The whole command: folder, probes, source order, both files. Errors are the bare reason; the
// command prefixes "Model download failed: ".
core::Result<void> download_embedding_model(core::EventSink& events, const DownloadTuning& tuning = {});

// download_embedding_model as the command replies it: the reason after "Model download failed: ".
core::Result<void> download_model(core::EventSink& events);

}  // namespace qv::index
