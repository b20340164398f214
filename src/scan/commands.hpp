#pragma once
// The scan commands: each takes the command's arguments already read and checked, runs its job
// on the blocking pool, and gives its summary or its error. The ones with a task id register
// it, so that cancel_task can stop them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "scan/analysis.hpp"
#include "scan/search.hpp"

namespace qv::scan {

core::Result<ScanSummary> search_files(std::optional<std::uint32_t> search_id, const std::string& root,
                                       const SearchOptions& options, const std::optional<std::string>& scope,
                                       core::EventSink& events);
core::Result<ScanSummary> search_file_content(std::optional<std::uint32_t> task_id, const std::string& root,
                                              const std::string& pattern, std::optional<std::uint64_t> max_depth,
                                              const std::optional<std::string>& scope, core::EventSink& events);
// The compact JSON array of [path, name, kind] triples.
core::Result<std::string> list_all_files(const std::string& root);
core::Result<ScanSummary> list_files_by_kind(std::optional<std::uint32_t> task_id, const std::vector<std::string>& roots,
                                             const std::vector<std::string>& kinds,
                                             std::optional<std::uint64_t> max_depth, core::EventSink& events);
core::Result<DuplicateScanSummary> find_duplicates(std::optional<std::uint32_t> task_id, const std::string& root,
                                                   core::EventSink& events);
core::Result<StorageAnalysis> analyze_storage(const std::vector<std::string>& roots,
                                              std::optional<std::uint64_t> max_depth);
// {"path", "algorithm", "hex"}: any algorithm name but sha256 is hashed with BLAKE3, and the
// reply says so.
core::Result<core::ojson> calculate_hash(const std::string& path, const std::string& algorithm);

// `roots` when it holds any, else `root` alone when given, else none.
std::vector<std::string> chosen_roots(const std::optional<std::vector<std::string>>& roots,
                                      const std::optional<std::string>& root);

std::string summary_json(const DuplicateScanSummary& s);

}  // namespace qv::scan
