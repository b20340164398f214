// The index and search commands: roots and status, the build log, deleting a file from every
// index, and the search over all roots.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "core/error.hpp"
#include "core/executors.hpp"
#include "core/file_entry.hpp"
#include "index/index_build.hpp"
#include "index/index_maintenance.hpp"
#include "index/index_search.hpp"
#include "index/index_commands.hpp"
#include "index/index_state.hpp"
#include "core/file_read.hpp"

namespace qv::index {

namespace {

using core::AppErrorKind;

constexpr std::size_t kLogTailLines = 200;
constexpr std::uint64_t kDefaultMaxResults = 50;

// Turns the raw pointer into a shared one, so the state outlives the command. shared_from_this
// needs the object to be owned by a shared_ptr already.
core::Result<std::shared_ptr<VectorIndexState>> state_of(VectorIndexState* state) {
  if (state == nullptr) return std::unexpected(AppErrorKind::other("Vector index state is not available"));
  return state->shared_from_this();
}

// Opens every registered root under the state lock; the work on them runs after it is released.
core::Result<std::vector<OpenRoot>> open_roots(VectorIndexState* s) {
  auto state = QV_TRY(state_of(s));
  std::lock_guard lock(state->mu);
  return open_all_roots(state->record);
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing, as does a path that may not
  // be looked up.
  return ::stat(p.c_str(), &st) == 0;
}

// Keeps the state lock from the first check to the reply, so no build or removal can change the
// record in between.
core::Result<core::ojson> load_existing_index_job(const std::string& root, VectorIndexState& state) {
  std::lock_guard lock(state.mu);
  // Tested ahead of get_or_open_index, so a root that was never built gets this message.
  if (!path_exists(index_db_path(root)))
    return std::unexpected(core::AppErrorKind::other(std::string("Index database does not exist, please build index first")));
  auto idx = QV_TRY(get_or_open_index(state.record, root, true));
  (void)purge_non_documents(*idx);
  // Counted after the purge: an index that held nothing but purged entries is reported as empty.
  if (index_counts(*idx).files == 0)
    return std::unexpected(core::AppErrorKind::other(std::string("Index database is empty, please build index first")));
  return vector_index_status(state.record);
}

// Lines of the log, a "\r" before each "\n" dropped; no empty line after a final break.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  // The views point into `text`, which must outlive the returned lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a line that ended in "\n" loses its "\r": "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Gives the display name of a path: "/docs/a.pdf" gives "a.pdf", "/docs/" gives "docs", and "/" or
// ".." gives an empty name.
std::string last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "/" || name == "..") return {};
  return core::to_valid_utf8(name);
}

}  // namespace

// Success means only that the build has started; its later failures arrive as events.
core::Result<std::string> build_index(VectorIndexState* s, const std::string& root, bool use_int8,
                                      core::EventSink& events) {
  auto state = QV_TRY(state_of(s));
  auto r = QV_TRY(build_vector_index(events, state, root, use_int8));
  return r;
}

core::Result<core::ojson> load_existing_index(VectorIndexState* s, const std::string& root) {
  auto state = QV_TRY(state_of(s));
  // The lambda borrows `root` and `state` by reference, so it relies on run_blocking waiting for
  // the job to end.
  auto job = core::run_blocking([&] { return load_existing_index_job(root, *state); });
  // This error is the job itself failing; errors returned by load_existing_index_job are inside
  // *job and pass through with their own text.
  if (!job) return std::unexpected(AppErrorKind::other("Load index failed: " + job.error().detail));
  return std::move(*job);
}

core::Result<core::ojson> get_vector_index_status(VectorIndexState* s) {
  auto state = QV_TRY(state_of(s));
  auto job = core::run_blocking([&] {
    std::lock_guard lock(state->mu);
    return vector_index_status(state->record);
  });
  if (!job) return std::unexpected(AppErrorKind::other("Index status failed: " + job.error().detail));
  return std::move(*job);
}

// Unregisters the root and drops its open handle under one lock, so other commands never see just
// one of the two done. A root that is not listed is no error, and no database file is deleted
// here.
core::Result<core::ojson> remove_index_root(VectorIndexState* s, const std::string& root) {
  auto state = QV_TRY(state_of(s));
  std::lock_guard lock(state->mu);
  auto& rec = state->record;
  change_index_roots(rec, [&](std::vector<std::string>& roots) { std::erase(roots, root); });
  rec.open_indexes.erase(root);
  return vector_index_status(rec);
}

// The path is tried in every open root. With three roots and one failure the command still
// succeeds; only when all fail is an error returned, carrying the last message.
core::Result<void> delete_vector_index(VectorIndexState* s, const std::string& path) {
  auto roots = QV_TRY(open_roots(s));
  const std::vector<OpenRoot>& opened = roots;
  if (opened.empty()) return std::unexpected(AppErrorKind::other("Vector index not initialized"));
  bool any_ok = false;
  std::string last_error;
  for (const auto& r : opened) {
    if (auto res = delete_file_from_index(*r.index, path); res) {
      any_ok = true;
    } else {
      last_error = res.error().message;
      // A partial failure still succeeds; the failed index is named here.
      std::fprintf(stderr, "[Index] Delete of %s failed in the index of %s: %s\n", path.c_str(), r.root.c_str(),
                   last_error.c_str());
    }
  }
  if (!any_ok) return std::unexpected(AppErrorKind::other("Delete failed: " + last_error));
  return {};
}

core::Result<std::string> get_index_log(const std::string& root) {
  const auto log_path = index_log_path(root);
  // A root without a log yields an empty text, not an error.
  if (!path_exists(log_path)) return std::string();
  // Opened without blocking and refused unless regular: a FIFO under the name must not hang.
  auto read = [&]() -> core::Result<std::string> {
    const core::OpenedFile f = QV_TRY(core::open_regular_file(log_path));
    // No size cap: the whole log is read, although just its tail is returned.
    return core::read_up_to(f.fd.get(), UINT64_MAX);
  };
  auto bytes = read();
  if (!bytes)
    return std::unexpected(AppErrorKind::other("Failed to read index log: " + core::errno_text(bytes.error().os_error)));
  if (!core::is_valid_utf8(*bytes))
    return std::unexpected(AppErrorKind::other("Failed to read index log: stream did not contain valid UTF-8"));
  // The lines are views into *bytes, which stays alive until `out` has been put together.
  auto lines = split_log_lines(*bytes);
  std::string out;
  // With 450 lines this starts at index 250; with 120 it starts at 0, and the test avoids an
  // unsigned wrap.
  const std::size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    // Breaks go between lines only, so the reply does not end in one.
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Searches the roots one after another, merges their hits by score and replies with files that
// still exist. A root that fails is skipped unless all of them do.
core::Result<core::ojson> semantic_search(VectorIndexState* s, const std::string& query,
                                          std::optional<std::uint64_t> max_results) {
  auto roots = QV_TRY(open_roots(s));
  const std::vector<OpenRoot>& opened = roots;
  if (opened.empty()) return std::unexpected(AppErrorKind::other("Vector index not initialized. Please build index first."));
  // An unbounded limit cannot be honoured: 3 x L overflows and a LIMIT that large cannot be bound.
  const std::uint64_t limit = std::min(max_results.value_or(kDefaultMaxResults), MAX_RESULT_LIMIT);

  // `hit` points into per_root, which must not change once merging has begun; `root` is the index
  // into `opened`.
  struct Merged {
    const SearchHit* hit;
    std::size_t root;
  };
  // Sized up front so that position i belongs to opened[i]; a failed root leaves an empty list
  // there.
  std::vector<std::vector<SearchHit>> per_root(opened.size());
  std::vector<Merged> merged;
  core::ojson searched = core::ojson::array();
  std::uint64_t searched_files = 0;
  bool any_ok = false;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    // Taken whether or not the search succeeds, so a failed root still appears in searched_roots
    // and its files in searched_file_count.
    const auto counts = index_counts(*opened[i].index);
    searched.push_back(opened[i].root);
    if (auto hits = semantic_search_root(*opened[i].index, query, limit)) {
      any_ok = true;
      per_root[i] = std::move(*hits);
    }
    searched_files += static_cast<std::uint64_t>(counts.files);
  }
  if (!any_ok) return std::unexpected(AppErrorKind::other("Search failed: all roots failed"));
  for (std::size_t i = 0; i < per_root.size(); ++i)
    for (const auto& h : per_root[i]) merged.push_back({&h, i});
  // Stable, so hits with equal scores keep the order of the roots and, within a root, the order
  // its search returned.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Merged& x, const Merged& y) { return x.hit->score > y.hit->score; });

  core::ojson results = core::ojson::array();
  core::ojson result_roots = core::ojson::array();
  std::unordered_set<std::string_view> seen;
  std::uint64_t taken = 0;
  for (const auto& m : merged) {
    if (taken >= limit) break;
    // A file indexed under two overlapping roots appears once. The list is sorted, so its best hit
    // wins: with 0.9 and 0.7, the root that scored 0.9 is reported.
    if (!seen.insert(m.hit->file_path).second) continue;
    // Counted before the file is looked up, so a vanished file uses up a place: a limit of 10 with
    // two of them gives 8 results.
    ++taken;
    struct stat st {};
    if (::stat(m.hit->file_path.c_str(), &st) != 0) continue;
    core::FileEntry e{last_component(m.hit->file_path), m.hit->file_path, false, static_cast<std::uint64_t>(st.st_size),
                      core::unix_seconds_or_zero(st.st_mtim.tv_sec), core::file_kind(m.hit->file_path, false)};
    results.push_back(core::to_json(e));
    // Pushed together with the result, so result_roots[i] names the root of results[i].
    result_roots.push_back(opened[m.root].root);
  }
  core::ojson reply = core::ojson::object();
  reply["results"] = std::move(results);
  reply["searched_roots"] = std::move(searched);
  reply["searched_file_count"] = searched_files;
  reply["result_roots"] = std::move(result_roots);
  return reply;
}

// Gives a null handle instead of an error when there is no state. No shared ownership is taken, so
// the caller must keep the state alive during the call.
IndexHandle first_root_index(VectorIndexState* s) {
  if (s == nullptr) return nullptr;
  std::lock_guard lock(s->mu);
  return first_root_index(s->record);
}

}  // namespace qv::index
