/*
 * Reports a build's progress as events for the sink and as timestamped lines for stderr and a log
 * file under the root. Reporting is best effort: exceptions while emitting are swallowed, and a
 * log that cannot be opened leaves lines going to stderr alone. The log object owns its descriptor
 * from constructor to destructor, with -1 meaning no file.
 */
#include "index/index_progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/fd.hpp"
#include "core/utf8.hpp"

namespace qv::index {

std::filesystem::path index_log_path(const std::string& root) { return std::filesystem::path(root) / kIndexLogName; }

core::ojson to_json(const IndexProgress& p) {
  core::ojson o = core::ojson::object();
  o["processed"] = p.processed;
  o["total"] = p.total;
  o["file_count"] = p.file_count;
  o["chunk_count"] = p.chunk_count;
  o["errors"] = p.errors;
  o["elapsed_secs"] = p.elapsed_secs;
  o["estimated_remaining_secs"] = p.estimated_remaining_secs;
  o["phase"] = p.phase;
  o["finished"] = p.finished;
  return o;
}

void emit_index_progress(core::EventSink& events, const IndexProgress& p) {
  // Building the JSON is inside the try as well, so a failure there cannot end the build either.
  try {
    events.emit("index-progress", to_json(p));
  } catch (...) {
  }
}

void emit_index_error(core::EventSink& events, const std::string& text) {
  try {
    events.emit("index-error", core::ojson(text));
  } catch (...) {
  }
}

IndexLog::IndexLog(const std::string& root) {
  const auto p = index_log_path(root);
  // No link is followed and nothing but a regular file is appended to: a link or FIFO planted
  // under the log's name must neither redirect the lines nor block the build.
  fd_ = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ >= 0) {
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer is about the very file that
    // will be written. The mode given to open() applies only to a new file; an existing 0644 log
    // is narrowed to 0600 below.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      // Gives the message below a reason, as close() may have changed errno.
      errno = EINVAL;
    } else if (st.st_mode & 077) {
      // It names the user's files and quotes their errors: the user's alone, as the index is.
      ::fchmod(fd_, st.st_mode & 07700);
    }
  }
  if (fd_ < 0) std::fprintf(stderr, "Cannot open index log: %s\n", core::errno_text(errno).c_str());
}

IndexLog::~IndexLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string index_log_line(std::string_view message) {
  // Seconds and milliseconds come from one clock reading, so they belong to the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // The remainder is negative for a clock before 1970: -1 ms is shown as 999.
  return fmt::format("[{}.{:03}] {}\n", buf, ms < 0 ? ms + 1000 : ms, message);
}

void IndexLog::line(std::string_view message) {
  const std::string line = index_log_line(message);
  const std::string trimmed = std::string(core::trim_white_space(core::to_valid_utf8(line))) + "\n";
  std::fputs(trimmed.c_str(), stderr);
  // Keeps lines from several threads whole in the file, which gets the untrimmed text.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) (void)core::write_all(fd_, line);
}

}  // namespace qv::index
