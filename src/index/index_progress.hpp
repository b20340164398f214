#pragma once
// How an index build reports: the "index-progress" payload and its emitters, and the build log
// kept in the root.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

inline constexpr const char* kIndexLogName = ".quorrelin_index.log";

std::filesystem::path index_log_path(const std::string& root);

struct IndexProgress {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::uint64_t file_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t errors = 0;
  double elapsed_secs = 0;
  double estimated_remaining_secs = 0;
  std::string phase;
  bool finished = false;
};
core::ojson to_json(const IndexProgress& p);
// Both are safe from any thread and never throw: a build goes on when an event cannot be sent.
void emit_index_progress(core::EventSink& events, const IndexProgress& p);
void emit_index_error(core::EventSink& events, const std::string& text);

// The build log of one build: lines go to standard error and are appended to the root's log.
class IndexLog {
 public:
  explicit IndexLog(const std::string& root);
  ~IndexLog();
  IndexLog(const IndexLog&) = delete;
  IndexLog& operator=(const IndexLog&) = delete;
  void line(std::string_view message);

 private:
  std::mutex mu_;
  int fd_ = -1;
};
// "[<local time with milliseconds>] <message>\n"
std::string index_log_line(std::string_view message);

}  // namespace qv::index
