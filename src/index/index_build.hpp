#pragma once
// Building one root's index in the background: the command, the scan with its eligibility
// tests and incremental skip, the metadata, native and full-text stages, progress events and
// the root's build log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "index/vector_store.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

class VectorIndexState;

inline constexpr const char* kIndexLogName = ".quorrelin_index.log";
inline constexpr std::uint64_t INDEX_TEXT_MAX = 524'288;
inline constexpr std::uint64_t INDEX_PDF_MAX = 52'428'800;
inline constexpr std::uint64_t INDEX_OFFICE_MAX = 20'971'520;
inline constexpr std::size_t METADATA_BATCH = 50;
inline constexpr std::size_t NATIVE_BATCH = 50;
inline constexpr std::size_t FULLTEXT_BATCH = 100;
inline constexpr std::size_t INDEX_TEXT_CHARS = 100'000;
inline constexpr std::uint64_t INDEX_READ_BYTES = 4'194'304;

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

bool is_index_text_file(const std::filesystem::path& path, std::uint64_t size);
bool is_pdf_candidate(const std::filesystem::path& path, std::uint64_t size);
bool is_office_candidate(const std::filesystem::path& path, std::uint64_t size);
bool is_pdf_path(const std::filesystem::path& path);

struct StoredStage {
  std::int64_t modified_at;
  std::string stage;
};
using StageMap = std::unordered_map<std::string, StoredStage>;
bool needs_processing(const StageMap& stages, const std::string& path);
// The paths, in order, that the index does not hold in their current version.
std::vector<std::string> load_file_stages(VectorIndex& index, const std::vector<std::string>& paths);

// Checks the model files, opens the root's index when it can, sends the first event and starts
// the build on a thread of its own. Replies the text the command replies.
std::expected<std::string, std::string> build_vector_index(core::EventSink& events,
                                                           std::shared_ptr<VectorIndexState> state,
                                                           const std::string& root, bool use_int8);

// Blocks until no build runs (tests, and anything that must not end the process mid-build).
void wait_for_index_builds();

// Called in a build once its scan has ended; tests use it to stand in for a failure there.
inline std::function<void()> index_build_after_scan_hook;

}  // namespace qv::index
