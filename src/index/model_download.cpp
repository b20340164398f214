/*
 * Fetches the embedding model and its tokenizer into the model folder, reporting progress as
 * events and as lines on standard error. The command takes a lock file in that folder, builds one
 * HTTP client, and probes both sources at once to decide which goes first. It then hands each file
 * not yet present to download_model_file with its sources in that order. The lock must be held
 * before the folder's contents are judged, and it is kept until the function returns. A failure
 * ends the run with its reason, which the outer command puts behind a fixed prefix.
 */
#include "index/model_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/locale.hpp"
#include "index/model_files.hpp"

namespace qv::index {

namespace {

namespace fs = std::filesystem;

// Two overlapping downloads would write the same partial files; the lock spans threads and
// program instances alike, since flock conflicts between separate opens of the file.
class DownloadLock {
 public:
  explicit DownloadLock(const fs::path& dir) {
    // The descriptor is close-on-exec so that a program started meanwhile does not inherit the
    // open file and keep the lock held.
    fd_ = ::open((dir / ".download.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = core::errno_text(errno);
    } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EWOULDBLOCK ? "another download of the model files is running" : core::errno_text(errno);
    }
  }
  ~DownloadLock() {
    // Closing the descriptor releases the lock. The file itself stays, so later runs lock the same
    // one.
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

std::uint32_t progress_pct(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  double pct = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  // The clamp covers a body larger than announced: 1200 of 1000 bytes gives 120, reported as 100.
  // The cast below drops the fraction, so 999 of 1000 shows 99.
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

core::Result<void> download_embedding_model(core::EventSink& events, const DownloadTuning& tuning) {
  const fs::path dir = QV_TRY(model_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(core::AppErrorKind::other(ec.message()));
  DownloadLock lock(dir);
  if (!lock.error().empty()) return std::unexpected(core::AppErrorKind::other(lock.error()));
  const std::unique_ptr<HttpClient> client = QV_TRY(HttpClient::create(tuning));

  const ModelSources src = model_sources();
  const std::string hub_model = model_file_url(src.hub_base, src.repo, kModelRepoPathOfModel);
  const std::string mirror_model = model_file_url(src.mirror_base, src.repo, kModelRepoPathOfModel);
  const HttpClient& c = *client;
  // The probes run side by side, so the wait is that of the slower one, not the sum. The lambda
  // borrows c and hub_model, which outlive the future.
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
  // Read under the lock, so files that an earlier run finished placing are seen and skipped below.
  const ModelFilesStatus status = model_files_status();
  for (bool is_model : {true, false}) {
    if (is_model ? status.model_present : status.tokenizer_present) continue;
    ModelFileRequest req;
    req.sources = ordered(is_model ? kModelRepoPathOfModel : kModelRepoPathOfTokenizer);
    req.destination = dir / (is_model ? kModelFileName : kTokenizerFileName);
    req.is_model = is_model;
    req.sha256 = expected_sha256(is_model);
    emit_model_download_progress(events, {model_source_label(src, req.sources[0]), 0, 0, !is_model});
    // A failure on the model returns here before the tokenizer is tried. A model already placed
    // stays, and the next run skips it.
    QV_TRY(download_model_file(req, c, events));
  }
  return {};
}

core::Result<void> download_model(core::EventSink& events) {
  auto r = download_embedding_model(events);
  if (!r) return std::unexpected(core::AppErrorKind::other("Model download failed: " + r.error().message));
  return {};
}

}  // namespace qv::index
