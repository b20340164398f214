/*
 * Picks the files a build works on. walk_eligible walks the root once and keeps the paths that
 * pass one of three tests of type, size and folder; scan_index_root then splits them into PDFs,
 * office documents and texts. Separately, load_file_stages compares a list of paths with the
 * file_meta table and drops those whose full text is stored under the same modification time.
 * These steps look at the disk at different moments, so a file can change or vanish between them.
 */
#include "index/index_scan.hpp"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/file_entry.hpp"
#include "core/lifetime.hpp"
#include "index/index_progress.hpp"
#include "core/utf8.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"
#include "text/text.hpp"

namespace qv::index {

namespace {

using Clock = std::chrono::steady_clock;
// The largest possible value, so a file that cannot be measured exceeds all three size limits and
// is turned down without a failure path of its own.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kSkipFolders[] = {
    "node_modules", ".git", ".svn", ".hg", ".cargo", ".rustup", "dist", "build", "out", "target",
    ".next", ".nuxt", ".cache", "__pycache__", ".venv", "venv", ".env", "env", ".tox", ".mypy_cache",
    ".pytest_cache", "vendor", "Pods", ".gradle", ".idea", ".vscode", ".DS_Store", "DerivedData", ".swiftpm"};

std::optional<struct stat> stat_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t size_or_unknown(const std::filesystem::path& p) {
  auto st = stat_follow(p);
  return st ? static_cast<std::uint64_t>(st->st_size) : kUnknownSize;
}

std::int64_t mtime_or_zero(const std::filesystem::path& p) {
  auto st = stat_follow(p);
  return st ? static_cast<std::int64_t>(core::unix_seconds_or_zero(st->st_mtim.tv_sec)) : 0;
}

// Compares whole components, case-sensitively: src/build/a.txt is ruled out, src/rebuild/a.txt is
// not. The file's own name is a component too.
bool in_skipped_folder(const std::filesystem::path& path) {
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    for (auto skip : kSkipFolders)
      if (name == skip) return true;
  }
  return false;
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Every regular file the walk hands out that is eligible, in walk order.
std::vector<std::string> walk_eligible(const std::string& root, std::atomic<std::uint64_t>& visited,
                                       core::EventSink& events, Clock::time_point scan_start, IndexLog& log) {
  std::vector<std::string> out;
  const auto own = scan::OwnFolders::current();
  scan::Walker walker(root, {});
  for (;;) {
    if (core::shutdown_requested()) break;
    auto step = walker.next();
    if (step == scan::Walker::Step::End) break;
    // An error step is passed over, so one unreadable entry does not end the scan.
    if (step == scan::Walker::Step::Error) continue;
    const auto& e = walker.entry();
    // Keeps the walk from descending; the folder entry itself falls to the next test, which leaves
    // folders and links out of the visited count.
    if (e.is_dir() && own.holds(e.path())) walker.skip_current();
    if (e.is_dir() || e.is_link()) continue;
    // Keeps this file's own number for the tests below: 2000, 4000 and so on send an event, and
    // 20000, 40000 and so on also write a log line.
    const std::uint64_t n = ++visited;
    if (n % 2000 == 0) {
      emit_index_progress(events, {.processed = n, .elapsed_secs = secs_since(scan_start), .phase = "scan"});
      if (n % 20000 == 0) log.line(fmt::format("Scan progress: {} files visited", n));
    }
    // FIFOs, sockets and devices are counted but never read: opening one could block the build.
    if (!e.is_file()) continue;
    auto st = e.stat(false);
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : kUnknownSize;
    // The build's own log is a ".log" file too; indexing it would put the index's diagnostics
    // into search results and make every build re-embed it.
    if (e.name() == kIndexLogName) continue;
    const std::filesystem::path p(std::string(e.path()));
    if (is_index_text_file(p, size) || is_pdf_candidate(p, size) || is_office_candidate(p, size))
      out.emplace_back(e.path());
  }
  return out;
}

}  // namespace

// The extension comes without its dot, hence length 3. Setting bit 0x20 turns an ASCII capital
// into its small letter: 'P' is 0x50 and becomes 0x70, 'p'.
bool is_pdf_path(const std::filesystem::path& path) {
  const std::string ext = text::lowercase_extension(path);
  return ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' && (ext[2] | 0x20) == 'f';
}

bool is_index_text_file(const std::filesystem::path& path, std::uint64_t size) {
  if (size > INDEX_TEXT_MAX || in_skipped_folder(path)) return false;
  const std::string ext = text::lowercase_extension(path);
  for (auto t : text::TEXT_EXTENSIONS)
    if (ext == t) return true;
  return false;
}

bool is_pdf_candidate(const std::filesystem::path& path, std::uint64_t size) {
  return size <= INDEX_PDF_MAX && !in_skipped_folder(path) && is_pdf_path(path);
}

bool is_office_candidate(const std::filesystem::path& path, std::uint64_t size) {
  return size <= INDEX_OFFICE_MAX && !in_skipped_folder(path) && text::is_zip_document(path);
}

// False only for a path stored at stage "fulltext" with exactly the file's present time. A
// "metadata" row therefore comes back for its full text, and testing for a different time instead
// of a newer one also catches a file restored with an older date.
bool needs_processing(const StageMap& stages, const std::string& path) {
  auto it = stages.find(path_text(path));
  if (it == stages.end() || it->second.stage != "fulltext") return true;
  return mtime_or_zero(path) != it->second.modified_at;
}

std::vector<std::string> load_file_stages(VectorIndex& index, const std::vector<std::string>& paths) {
  StageMap stages;
  {
    // The lock covers just the query; the stat calls in needs_processing run after its release. If
    // the query cannot be prepared, the map stays empty and the whole list counts as needing work.
    std::lock_guard lock(index.read_conn.mu);
    if (auto st = index.read_conn.value.prepare("SELECT file_path, modified_at, stage FROM file_meta")) {
      while (st->step() == SQLITE_ROW)
        if (st->type(0) == SQLITE_TEXT && st->type(1) == SQLITE_INTEGER && st->type(2) == SQLITE_TEXT)
          stages[std::string(st->text(0))] = {st->i64(1), std::string(st->text(2))};
    }
  }
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (needs_processing(stages, p)) out.push_back(p);
  return out;
}

ScanLists scan_index_root(const std::string& root, std::atomic<std::uint64_t>& visited, core::EventSink& events,
                          Clock::time_point scan_start, IndexLog& log) {
  ScanLists lists;
  for (auto& p : walk_eligible(root, visited, events, scan_start, log)) {
    // No size is needed, as walk_eligible has already applied the PDF limit.
    if (is_pdf_path(p)) {
      lists.pdfs.push_back(std::move(p));
    } else if (is_office_candidate(p, size_or_unknown(p))) {
      lists.office.push_back(std::move(p));
    } else {
      lists.texts.push_back(std::move(p));
    }
  }
  return lists;
}

}  // namespace qv::index
