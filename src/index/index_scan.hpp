#pragma once
// What a build looks at: the walk of the root with its eligibility tests, and the incremental
// skip of files the index already holds in their current version.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/vector_store.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

class IndexLog;

inline constexpr std::uint64_t INDEX_TEXT_MAX = 524'288;
inline constexpr std::uint64_t INDEX_PDF_MAX = 52'428'800;
inline constexpr std::uint64_t INDEX_OFFICE_MAX = 20'971'520;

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

// The eligible files under a root, in walk order, split by how they are read.
struct ScanLists {
  std::vector<std::string> pdfs, office, texts;
  std::size_t size() const { return pdfs.size() + office.size() + texts.size(); }
};
// Walks the root, counting visited files in `visited` and reporting every 2000th as a "scan"
// event timed from `scan_start`. Stops early when the program is closing.
ScanLists scan_index_root(const std::string& root, std::atomic<std::uint64_t>& visited, core::EventSink& events,
                          std::chrono::steady_clock::time_point scan_start, IndexLog& log);

}  // namespace qv::index
