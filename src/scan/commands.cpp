/*
 * Entry points that run the scan jobs and turn their outcomes into results or errors. Where a
 * command has a cancel flag, the flag is obtained first and the calling thread then hands the job
 * to core::run_blocking. A failed job becomes an error either through job_failure, with the
 * command's own prefix, or through core::job_result, with none added here. calculate_hash uses
 * neither and calls its hash function directly.
 */
#include "scan/commands.hpp"

#include <fmt/format.h>

#include "core/text_case.hpp"
#include "core/executors.hpp"
#include "core/task_registry.hpp"
#include "files/listing_rules.hpp"
#include "scan/hashing.hpp"

namespace qv::scan {

namespace {

using core::AppErrorKind;

// A job that threw, described after the command's own prefix.
AppErrorKind job_failure(std::string_view prefix, const core::JobFailure& failure) {
  return AppErrorKind::other(std::string(prefix) + failure.detail);
}

// Without an id the flag is null, so the job runs with nothing that a cancel could set.
core::CancelFlag flag_of(std::optional<std::uint32_t> id) { return id ? core::register_task(*id) : nullptr; }

}  // namespace

core::Result<ScanSummary> search_files(std::optional<std::uint32_t> search_id, const std::string& root,
                                       const SearchOptions& options, const std::optional<std::string>& scope,
                                       core::EventSink& events) {
  core::CancelFlag flag = flag_of(search_id);
  auto roots = resolve_search_roots(root, scope);
  // The job captures locals and parameters by reference, so they must stay alive until
  // run_blocking has returned its outcome.
  auto r = core::run_blocking([&] { return search_files_job(options, roots, flag, search_id, events); });
  if (!r) return std::unexpected(job_failure("search failed: ", r.error()));
  return *r;
}

core::Result<ScanSummary> search_file_content(std::optional<std::uint32_t> task_id, const std::string& root,
                                              const std::string& pattern, std::optional<std::uint64_t> max_depth,
                                              const std::optional<std::string>& scope, core::EventSink& events) {
  core::CancelFlag flag = flag_of(task_id);
  auto roots = resolve_search_roots(root, scope);
  // A cancel is not an error: the job returns the total counted so far with cancelled set.
  auto r = core::run_blocking(
      [&] { return search_file_content_job(roots, pattern, max_depth, flag, task_id, events); });
  if (!r) return std::unexpected(job_failure("content search failed: ", r.error()));
  return *r;
}

core::Result<std::string> list_all_files(const std::string& root) {
  return core::job_result(core::run_blocking([&] { return list_all_files_job(root); }));
}

core::Result<ScanSummary> list_files_by_kind(std::optional<std::uint32_t> task_id, const std::vector<std::string>& roots,
                                             const std::vector<std::string>& kinds,
                                             std::optional<std::uint64_t> max_depth, core::EventSink& events) {
  core::CancelFlag flag = flag_of(task_id);
  auto r = core::run_blocking([&] { return list_files_by_kind_job(roots, kinds, max_depth, flag, task_id, events); });
  if (!r) return std::unexpected(job_failure("IO error: ", r.error()));
  return *r;
}

core::Result<DuplicateScanSummary> find_duplicates(std::optional<std::uint32_t> task_id, const std::string& root,
                                                   core::EventSink& events) {
  core::CancelFlag flag = flag_of(task_id);
  return core::job_result(core::run_blocking([&] { return find_duplicates_job(root, flag, task_id, events); }));
}

core::Result<StorageAnalysis> analyze_storage(const std::vector<std::string>& roots,
                                              std::optional<std::uint64_t> max_depth) {
  if (roots.empty()) return std::unexpected(AppErrorKind::other("analyze_storage: no scan root specified"));
  // Only a missing depth gets the default; a given 0 is passed on as 0.
  const std::uint64_t depth = max_depth.value_or(kDefaultAnalysisDepth);
  auto r = core::run_blocking([&] { return analyze_storage_job(roots, depth); });
  if (!r) return std::unexpected(job_failure("IO error: ", r.error()));
  // Moved out of the result, so the analysis is not copied.
  return std::move(*r);
}

core::Result<core::ojson> calculate_hash(const std::string& path, const std::string& algorithm) {
  // Only the letter case is forgiven: "SHA256" selects SHA-256, while "sha-256" falls through to
  // BLAKE3.
  const bool sha = core::lower_utf8(algorithm) == "sha256";
  auto hex = QV_TRY(sha ? sha256_file_hex(path) : blake3_file_hex(path));
  core::ojson reply = core::ojson::object();
  reply["path"] = path;
  reply["algorithm"] = sha ? "sha256" : "blake3";
  reply["hex"] = std::move(hex);
  return reply;
}

std::vector<std::string> chosen_roots(const std::optional<std::vector<std::string>>& roots,
                                      const std::optional<std::string>& root) {
  // A list that is present but empty counts as absent: [] with root "/a" gives ["/a"]. With
  // neither, the result is empty, which analyze_storage refuses.
  if (roots && !roots->empty()) return *roots;
  if (root) return {*root};
  return {};
}

std::string summary_json(const DuplicateScanSummary& s) {
  // Doubled braces are fmt's escape for literal ones: 3 groups, not cancelled, gives
  // {"total_groups":3,"cancelled":false}.
  return fmt::format("{{\"total_groups\":{},\"cancelled\":{}}}", s.total_groups, s.cancelled ? "true" : "false");
}

}  // namespace qv::scan
