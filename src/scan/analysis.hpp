#pragma once
// Whole-tree scans behind the classification, duplicates and storage views: listing all files,
// listing files by kind, the duplicate finder and storage analysis.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/file_entry.hpp"
#include "core/task_registry.hpp"
#include "scan/search.hpp"

namespace qv::scan {

// ---- listing all files ----------------------------------------------------------------------

inline constexpr std::size_t kMaxListedFiles = 20000;

// The kind word of the classification listing; its own table, apart from core::file_kind.
std::string_view list_kind_of_name(std::string_view name);

// The compact JSON array of [path, name, kind] triples, or "Directory does not exist: <root>".
core::Result<std::string> list_all_files_job(const std::string& root);

// ---- listing files by kind ------------------------------------------------------------------

inline constexpr std::size_t kKindBatch = 100;
inline constexpr std::uint64_t kDefaultAnalysisDepth = 5;

ScanSummary list_files_by_kind_job(const std::vector<std::string>& roots, const std::vector<std::string>& kinds,
                                   std::optional<std::uint64_t> max_depth, const core::CancelFlag& flag,
                                   std::optional<std::uint32_t> task_id, core::EventSink& events);

// ---- duplicates -----------------------------------------------------------------------------

inline constexpr std::size_t kDuplicateBatch = 20;
inline constexpr std::uint64_t kWalkProgressEvery = 500;
inline constexpr std::uint64_t kHashProgressEvery = 64;

bool is_duplicate_candidate(std::string_view path);

struct DuplicateScanSummary {
  std::uint64_t total_groups = 0;
  bool cancelled = false;
};

DuplicateScanSummary find_duplicates_job(const std::string& root, const core::CancelFlag& flag,
                                         std::optional<std::uint32_t> task_id, core::EventSink& events);

// ---- storage analysis -----------------------------------------------------------------------

inline constexpr std::size_t kLargestFiles = 20;

struct KindSummary {
  std::string kind;
  std::string label;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

struct StorageAnalysis {
  std::vector<KindSummary> categories;
  std::vector<core::FileEntry> largest_files;
  std::uint64_t total_analyzed = 0;
};

std::string_view kind_label(std::string_view kind);
StorageAnalysis analyze_storage_job(const std::vector<std::string>& roots, std::uint64_t max_depth);
std::string to_json_text(const StorageAnalysis& a);

}  // namespace qv::scan
