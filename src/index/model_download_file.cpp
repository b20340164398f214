// The resumable download of one file: sources in order, attempts with pauses between them,
// a Range request that continues "<name>.partial" where the server still has the same revision.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/json_store.hpp"
#include "core/lifetime.hpp"
#include "core/utf8.hpp"
#include "index/model_download_internal.hpp"
#include "index/model_files.hpp"

namespace qv::index {

using namespace download_detail;

namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened or holds 4096 bytes or more. For a revision
// tag, empty means that the Range request goes out without If-Range.
std::string read_small_file(const fs::path& p) {
  auto f = core::open_regular_file_at(AT_FDCWD, p.c_str(), O_NOFOLLOW);
  if (!f || f->size >= 4096) return {};
  return std::string(trim_header(core::read_up_to(f->fd.get(), 4096).value_or(std::string())));
}

// State of one file's download across sources and attempts. resume_from_ carries the number of
// bytes to keep from one exchange to the next; fd_, total_ and downloaded_ are reset for each
// exchange.
class FileDownload {
 public:
  FileDownload(const ModelFileRequest& req, const HttpClient& client, core::EventSink& events)
      : req_(req), client_(client), events_(events) {
    const fs::path& dest = req.destination;
    std::string name = dest.has_filename() ? core::to_valid_utf8(dest.filename().string()) : "download";
    partial_ = {dest.parent_path() / (name + ".partial"), dest.parent_path() / (name + ".partial.etag")};
    min_size_ = req.is_model ? kModelMinSize : kTokenizerMinSize;
  }

  core::Result<void> run() {
    const ModelSources sources = model_sources();
    const auto& t = client_.tuning();
    for (std::size_t i = 0; i < req_.sources.size(); ++i) {
      url_ = req_.sources[i];
      label_ = model_source_label(sources, url_);
      // The sources share one partial file, so the second continues what the first left behind,
      // subject to the checks in decide_head.
      resume_from_ = partial_.size();
      std::optional<std::string> last_error;
      std::optional<std::string> source_error;
      for (int attempt = 1; attempt <= t.attempts; ++attempt) {
        if (core::shutdown_requested()) return std::unexpected(core::AppErrorKind::other("The program is closing"));
        if (attempt > 1) {
          auto pause = t.retry_pause_unit * (1 << (attempt - 1));
          fmt::print(stderr, "Retrying in {}s... (attempt {}/{}, resume_from={} bytes)\n", whole_seconds(pause), attempt,
                     t.attempts, resume_from_);
          std::this_thread::sleep_for(pause);
          if (core::shutdown_requested()) return std::unexpected(core::AppErrorKind::other("The program is closing"));
        }
        Outcome o = attempt_with_restart();
        if (o.kind == Verdict::Success) return {};
        // SourceFail gives up the remaining attempts on this URL and moves to the next one;
        // AttemptFail stays in the loop.
        if (o.kind == Verdict::SourceFail) {
          source_error = o.error;
          break;
        }
        if (!o.error.empty()) last_error = o.error;
      }
      std::string err = source_error ? *source_error : last_error.value_or("Unknown error");
      fmt::print(stderr, "Download attempt {} failed (URL: {}): {}\n", i + 1, url_, err);
      if (i + 1 == req_.sources.size()) return std::unexpected(core::AppErrorKind::other(err));
    }
    // Reached only with an empty source list, since the last source returns inside the loop.
    return std::unexpected(core::AppErrorKind::other("All download sources failed"));
  }

 private:
  void discard_partial() {
    partial_.discard();
    resume_from_ = 0;
  }

  // A reply that cannot continue the partial file makes one fresh request at once.
  Outcome attempt_with_restart() {
    Outcome o = exchange();
    if (o.kind != Verdict::Restart) return o;
    // With resume_from_ at 0 the second exchange omits Range and If-Range and asks for the whole
    // file.
    discard_partial();
    o = exchange();
    if (o.kind == Verdict::Restart) return {Verdict::AttemptFail, "The server's reply does not fit the request"};
    return o;
  }

  Outcome finish(std::uint64_t size) {
    Outcome o = place_checked_file(partial_, req_, size, min_size_);
    if (o.kind != Verdict::Success && partial_.size() == 0) resume_from_ = 0;
    return o;
  }

  // Judges the final response head before any body byte is written, and opens fd_ when the body is
  // to be kept. Only Continue lets the transfer go on; with another verdict on_head stops it.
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
      // For resume_from_ 500, "bytes 500-999/1000" can be appended. A start of 0 would put bytes
      // at the wrong offset, so it asks for a restart.
      if (!start || *start != resume_from_) {
        if (resume_from_ > 0) return {Verdict::Restart, {}};
        return {Verdict::AttemptFail,
                fmt::format("Unexpected partial reply (Content-Range: {})", x.content_range)};
      }
      // Servers that ignore If-Range still name the revision they sent.
      if (resume_from_ > 0 && !sent_etag.empty() && !x.etag.empty() && x.etag != sent_etag) {
        return {Verdict::Restart, {}};
      }
      // A 200 reply to a Range request leaves this false: the server sends the whole file, so the
      // old bytes are dropped instead of extended.
      appending = resume_from_ > 0;
    }
    if (appending) {
      fd_ = ::open(partial_.data.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    } else {
      ::unlink(partial_.etag.c_str());
      fd_ = ::open(partial_.data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      resume_from_ = 0;
      // A tag that cannot be saved is tolerated: a later resume then goes without If-Range.
      if (fd_ >= 0 && !x.etag.empty()) (void)core::write_file_atomically(partial_.etag, x.etag);
    }
    if (fd_ < 0) return {Verdict::SourceFail, core::errno_text(errno)};
    // The Content-Length of a 206 reply covers only the remainder: 500 bytes on disk plus a length
    // of 500 gives 1000. A fresh reply without a length leaves 0, which stands for unknown.
    total_ = x.content_length.value_or(0) + (appending ? resume_from_ : 0);
    downloaded_ = resume_from_;
    return {Verdict::Continue, {}};
  }

  // Performs one request and turns its result into a verdict. libcurl reaches on_head and on_data
  // through the Exchange callbacks during curl_easy_perform, and both leave their reason in
  // decided.
  Outcome exchange() {
    const auto& t = client_.tuning();
    EasyHandle e(client_);
    if (e.h == nullptr) return {Verdict::AttemptFail, "Connection failed: cannot create a request"};
    const std::string sent_etag = resume_from_ > 0 ? read_small_file(partial_.etag) : std::string();
    HeaderList headers;
    if (resume_from_ > 0) {
      headers.add(fmt::format("Range: bytes={}-", resume_from_));
      // If the revision has changed, If-Range makes the server send the whole file with 200
      // instead of a range that does not match the old bytes.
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
      if (auto written = core::write_all(fd_, std::string_view(p, n)); !written) {
        decided = {Verdict::SourceFail, core::errno_text(written.error().os_error)};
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
      // close can report a write error that was held back, so it counts as a failure unless an
      // earlier reason is already set.
      if (::close(fd_) != 0 && decided.kind == Verdict::Continue) decided = {Verdict::SourceFail, core::errno_text(errno)};
      fd_ = -1;
      resume_from_ = downloaded_;
    }
    if (decided.kind == Verdict::CompleteOnDisk) return finish(resume_from_);
    // This comes before rc is looked at: a callback that stops the transfer also makes libcurl
    // fail, and its generic text would hide the real reason.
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
      // Without a response head the connection itself failed, and another attempt may follow. A
      // client error after that point abandons the source, but the partial file stays for the next
      // one.
      if (!opened && x.in_head) return {Verdict::AttemptFail, "Connection failed: " + client_text};
      return {Verdict::SourceFail, client_text};
    }
    // An unknown total is accepted here and left to the size and checksum checks. With 600 of 1000
    // bytes the attempt fails instead, and the next one asks for "bytes=600-".
    if (!short_body && (total_ == 0 || downloaded_ == total_)) return finish(downloaded_);
    return {Verdict::AttemptFail, fmt::format("Incomplete download: {}/{} bytes", downloaded_, total_)};
  }

  const ModelFileRequest& req_;
  const HttpClient& client_;
  core::EventSink& events_;
  PartialFile partial_;
  std::uint64_t min_size_ = 0;
  std::string url_, label_;
  std::uint64_t resume_from_ = 0;
  int fd_ = -1;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
};

}  // namespace

core::Result<void> download_model_file(const ModelFileRequest& req, const HttpClient& client, core::EventSink& events) {
  return FileDownload(req, client, events).run();
}

}  // namespace qv::index
