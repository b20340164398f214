// Listing all files for classification and listing files by kind for the storage view.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "scan/analysis.hpp"
#include "scan/channel.hpp"
#include "scan/search.hpp"
#include "core/text_case.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

namespace {

// Lists files in two ways. list_all_files_job walks one root and returns a single JSON array, with
// kinds looked up by extension through list_kind_of_name and the table below.
// list_files_by_kind_job walks several roots in turn, filters files by wanted kind and passes them
// through a channel to a callback that streams them as event batches, returning just a count and
// the cancel state. It takes its kinds from core::file_kind instead of this table.
struct ListKindRow {
  std::string_view ext;
  std::string_view kind;
};

// Extensions must be lower case, without a dot and at most five bytes long, or the lookup cannot
// reach them. The first matching row wins.
constexpr auto kListKinds = std::to_array<ListKindRow>({
    {"jpg", "image"},   {"jpeg", "image"},  {"png", "image"},   {"gif", "image"},   {"bmp", "image"},
    {"svg", "image"},   {"ico", "image"},   {"webp", "image"},  {"heic", "image"},  {"tiff", "image"},
    {"mp4", "video"},   {"mov", "video"},   {"avi", "video"},   {"mkv", "video"},   {"wmv", "video"},
    {"flv", "video"},   {"webm", "video"},  {"mp3", "audio"},   {"wav", "audio"},   {"aac", "audio"},
    {"ogg", "audio"},   {"m4a", "audio"},   {"wma", "audio"},   {"flac", "audio"},  {"pdf", "pdf"},
    {"ofd", "ofd"},     {"xps", "xps"},     {"doc", "word"},    {"docx", "word"},   {"odt", "word"},
    {"rtf", "word"},    {"wps", "word"},    {"et", "spreadsheet"}, {"xls", "spreadsheet"},
    {"xlsx", "spreadsheet"}, {"ods", "spreadsheet"}, {"csv", "spreadsheet"}, {"ppt", "presentation"},
    {"pptx", "presentation"}, {"odp", "presentation"}, {"dps", "presentation"}, {"7z", "archive"},
    {"gz", "archive"},  {"xz", "archive"},  {"zip", "archive"}, {"rar", "archive"}, {"tar", "archive"},
    {"bz2", "archive"}, {"dmg", "archive"}, {"iso", "archive"}, {"md", "text"},     {"txt", "text"},
    {"log", "text"},    {"c", "code"},      {"h", "code"},      {"rs", "code"},     {"ts", "code"},
    {"js", "code"},     {"py", "code"},     {"go", "code"},     {"sh", "code"},     {"rb", "code"},
    {"kt", "code"},     {"tsx", "code"},    {"jsx", "code"},    {"cpp", "code"},    {"bat", "code"},
    {"php", "code"},    {"java", "code"},   {"swift", "code"},  {"css", "config"},  {"sql", "config"},
    {"xml", "config"},  {"yml", "config"},  {"ini", "config"},  {"html", "config"}, {"scss", "config"},
    {"less", "config"}, {"json", "config"}, {"yaml", "config"}, {"toml", "config"}, {"conf", "config"},
});

}  // namespace

// "Report.PDF" gives "pdf". A name without a dot is looked up whole, so a file called "go" counts
// as code, while "Makefile" is too long and gives "other". The returned view points at a string
// literal and stays valid after the local lower-case copy is gone.
std::string_view list_kind_of_name(std::string_view name) {
  std::string lower = core::lower_utf8(name);
  std::string_view ext = lower;
  if (auto dot = ext.rfind('.'); dot != std::string_view::npos) ext.remove_prefix(dot + 1);
  // Five is the length of the longest table entries, such as "swift"; a new longer extension needs
  // this limit raised too.
  if (ext.empty() || ext.size() > 5) return "other";
  for (const auto& row : kListKinds)
    if (row.ext == ext) return row.kind;
  return "other";
}

// Fails when the root cannot be found; entries that fail during the walk are skipped.
core::Result<std::string> list_all_files_job(const std::string& root) {
  struct stat st {};
  // stat would stop at a NUL byte and check a different, shorter path.
  if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0)
    return std::unexpected(core::AppErrorKind::other("Directory does not exist: " + root));
  WalkOptions wo;
  wo.filter = scan_entry_filter;
  Walker walker(root, std::move(wo));
  std::string out = "[";
  std::size_t count = 0;
  // Reaching the cap or a shutdown ends the loop early. The array is still closed and returned as
  // a success, so the caller gets valid JSON but no sign that it was cut short.
  while (count < kMaxListedFiles && !core::shutdown_requested()) {
    auto step = walker.next();
    if (step == Walker::Step::End) break;
    if (step == Walker::Step::Error) continue;
    const WalkEntry& e = walker.entry();
    // Only regular files: a FIFO or device handed on to classification would block its reader.
    if (!e.is_file()) continue;
    const std::string name = path_text(e.name());
    if (count > 0) out.push_back(',');
    out += '[';
    core::append_json_string(out, path_text(e.path()));
    out += ',';
    core::append_json_string(out, name);
    // Completes a row such as ["/d/a.pdf","a.pdf","pdf"]. The kind needs no escaping because it
    // comes from fixed literals.
    out += ",\"";
    out += list_kind_of_name(name);
    out += "\"]";
    ++count;
  }
  out += ']';
  return out;
}

// The total counts the files listed across all roots, including the marked ones. After a cancel it
// covers what was passed on until then.
ScanSummary list_files_by_kind_job(const std::vector<std::string>& roots, const std::vector<std::string>& kinds,
                                   std::optional<std::uint64_t> max_depth, const core::CancelFlag& flag,
                                   std::optional<std::uint32_t> task_id, core::EventSink& events) {
  const std::unordered_set<std::string> wanted(kinds.begin(), kinds.end());
  const std::uint64_t depth = max_depth.value_or(kDefaultAnalysisDepth);
  std::vector<std::string> stripped;
  for (const auto& r : roots) stripped.push_back(files::strip_verbatim_prefix(r));
  const SearchRoots all{stripped, false};

  // The program's own files are listed and counted like the others, but marked: the storage view
  // offers no Delete on them.
  EventBatch batch(events, "kind-files-partial", task_id, "entries", kKindBatch, "own_files");
  const auto own = OwnFolders::current();
  std::uint64_t total = 0;
  for (const auto& root : stripped) {
    // Keeps a cancelled job from starting on the next root; the callback passed below stops the
    // walk already running.
    if (core::is_cancelled(flag)) break;
    collect_file_walk<core::FileEntry>(
        root, search_walk_options(all, root, depth), [&] { return core::is_cancelled(flag); },
        [&](const std::string& path, Channel<core::FileEntry>& channel) {
          // No wanted kinds means no results, not all files.
          if (wanted.empty()) return;
          struct stat st {};
          // A file that has vanished since the walk met it is skipped.
          if (::stat(path.c_str(), &st) != 0) return;
          core::FileEntry fe;
          fe.path = path_text(files::strip_verbatim_prefix(path));
          // The kind is taken from the stripped text path, the same one that is sent, while stat
          // above needs the path as walked.
          fe.kind = core::file_kind(fe.path, false);
          if (!wanted.contains(fe.kind)) return;
          auto last = core::last_component(fe.path);
          fe.name = last ? *last : std::string();
          fe.size = static_cast<std::uint64_t>(st.st_size);
          fe.modified = core::unix_seconds_or_zero(st.st_mtim.tv_sec);
          channel.push(std::move(fe));
        },
        [&](core::FileEntry&& fe) {
          core::append_json(batch.next_item(), fe);
          // Marked before send_if_full, so that the mark travels in the same batch as its entry.
          // It uses the same path text as the entry, which lets the receiver match the two.
          if (own.holds(fe.path)) batch.mark(fe.path);
          ++total;
          batch.send_if_full();
          return true;
        });
  }
  // One batch spans all the roots, so the remainder is sent once, after the last of them.
  batch.flush();
  return {total, core::is_cancelled(flag)};
}

}  // namespace qv::scan
