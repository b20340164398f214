// The duplicate finder: candidates grouped by size during the walk, then hashed in full.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "scan/analysis.hpp"
#include "scan/channel.hpp"
#include "scan/hashing.hpp"
#include "scan/search.hpp"
#include "core/text_case.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

namespace {

// Finds files with equal content by walking one tree, sorting candidates into buckets by exact
// byte size and hashing in full the buckets that hold two files or more, since files of different
// sizes cannot match. find_duplicates_job runs both phases. hash_size_group splits a bucket by
// digest on TBB workers and pushes the groups into a channel, whose receiving callback writes them
// into event batches. The groups themselves leave as events, while the returned summary holds
// their count and whether the job was cancelled. Both phases poll the same cancel flag.
constexpr auto kCandidateExtensions = std::to_array<std::string_view>({
    "pdf",  "ofd",     "xps",      "doc",     "docx",    "docm",    "dot",     "dotx",     "rtf",       "odt",
    "pages", "wps",    "txt",      "md",      "markdown", "text",   "csv",     "tsv",      "xls",       "xlsx",
    "xlsm", "xlsb",    "ods",      "numbers", "et",      "ppt",     "pptx",    "odp",      "key",       "dps",
    "psd",  "ai",      "sketch",   "fig",     "xd",      "afdesign", "afphoto", "afpub",   "indd",      "cdr",
    "svg",  "eps",     "dwg",      "dxf",     "dgn",     "step",    "stp",     "stl",      "igs",       "iges",
    "sldprt", "sldasm", "slddrw",  "catpart", "catproduct", "prt",  "asm",     "drw",      "f3d",       "ifc",
    "obj",  "glb",     "gltf",     "jpg",     "jpeg",    "png",     "gif",     "webp",     "bmp",       "tif",
    "tiff", "heic",    "heif",     "raw",     "dng",     "cr2",     "cr3",     "nef",      "arw",       "mp4",
    "mov",  "avi",     "mkv",      "wmv",     "flv",     "webm",    "m4v",     "3gp",      "mpg",       "mpeg",
    "mp3",  "wav",     "flac",     "aac",     "m4a",     "ogg",     "wma",     "aiff",     "zip",       "rar",
    "7z",   "tar",     "gz",       "bz2",     "xz",      "tgz",     "tbz2",    "txz",      "cab",       "zipx",
});

struct Candidate {
  std::string path;  // as walked, for reading; the text form goes out
};

struct DuplicateFile {
  std::string name;
  std::string path;
  double modified = 0;
};

// Files in `files` share both `size` and `hash`. While a bucket is being sorted a group may hold a
// single file; such groups are dropped before the channel.
struct DuplicateGroup {
  std::uint64_t size = 0;
  std::string hash;
  std::vector<DuplicateFile> files;
};

// Gives a bare JSON literal to paste in without quotes: id 7 becomes 7, no id becomes null.
std::string id_text(std::optional<std::uint32_t> id) { return id ? std::to_string(*id) : std::string("null"); }

// Also called from TBB workers, where an exception leaving the loop body would cancel the loop and
// surface in the job.
void emit_quietly(core::EventSink& events, std::string_view name, std::string payload) {
  try {
    events.emit_raw(name, std::move(payload));
  } catch (...) {
    // A lost progress or batch event changes nothing the reply reports.
  }
}

// The total is unknown until the walk ends, so the walk phase sends null and ignores the 0 its
// caller passes.
void emit_progress(core::EventSink& events, std::optional<std::uint32_t> task_id, bool hash, std::uint64_t scanned,
                   std::uint64_t candidates_total) {
  std::string payload = "{\"task_id\":" + id_text(task_id) + ",\"phase\":\"" + (hash ? "hash" : "walk") +
                        "\",\"scanned\":" + std::to_string(scanned) +
                        ",\"candidates_total\":" + (hash ? std::to_string(candidates_total) : "null") + "}";
  emit_quietly(events, "duplicates-progress", std::move(payload));
}

// The hash goes in unescaped because it is hex digits; names and paths come from the disk and need
// JSON escaping.
void append_group(std::string& out, const DuplicateGroup& g) {
  out += "{\"size\":" + std::to_string(g.size) + ",\"hash\":\"" + g.hash + "\",\"files\":[";
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    core::append_json_string(out, g.files[i].name);
    out += ",\"path\":";
    core::append_json_string(out, g.files[i].path);
    out += ",\"modified\":";
    out += core::ojson(g.files[i].modified).dump();
    out += '}';
  }
  out += "]}";
}

// Unix time with its fraction: 1700000000 s and 250000000 ns give 1700000000.25. A failed stat or
// a time before 1970 gives 0, so the file is still listed.
double modified_seconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// One instance serves all buckets at once, hence the atomic counter. The members are references to
// the job's own variables, which outlive the parallel loops.
struct HashContext {
  const core::CancelFlag& flag;
  std::optional<std::uint32_t> task_id;
  std::uint64_t candidates_total;
  std::atomic<std::uint64_t>& hashed;
  core::EventSink& events;
};

// The groups of one size bucket; nothing when a cancel lands before every file was hashed.
void hash_size_group(std::uint64_t size, const std::vector<Candidate>& bucket, HashContext& ctx,
                     Channel<DuplicateGroup>& out) {
  if (core::is_cancelled(ctx.flag)) return;
  // One slot per file, written by the iteration with that index, so no lock is needed. A slot left
  // empty means the file could not be hashed.
  std::vector<std::optional<std::string>> digests(bucket.size());
  std::atomic<bool> stopped{false};
  // Files of one bucket are hashed side by side too: a bucket of many equal-sized files (a
  // camera's fixed-size raw images) would otherwise run on one core. Results are put back into
  // walk order below.
  tbb::parallel_for(std::size_t{0}, bucket.size(), [&](std::size_t i) {
    // A file skipped by a cancel leaves its slot empty just like an unreadable one. The flag tells
    // the two apart, so a half-hashed bucket is not reported as if it were complete.
    if (stopped.load(std::memory_order_relaxed) || core::is_cancelled(ctx.flag)) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    // fetch_add returns the count before this file, so the first file reports 0. Workers emit on
    // their own, so progress numbers can arrive out of order.
    const std::uint64_t n = ctx.hashed.fetch_add(1);
    if (n % kHashProgressEvery == 0) emit_progress(ctx.events, ctx.task_id, true, n, ctx.candidates_total);
    auto hex = blake3_file_hex(bucket[i].path);
    if (hex) digests[i] = std::move(*hex);
  });
  if (stopped.load()) return;

  std::vector<DuplicateGroup> groups;
  // Maps a digest to an index into `groups`; a pointer would dangle when the vector grows.
  std::unordered_map<std::string, std::size_t> by_digest;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    if (!digests[i]) continue;
    // With digests x, y, x the first file opens group 0, the second opens group 1 and the third
    // joins group 0. Group 1 then has one file and is not pushed.
    auto [it, fresh] = by_digest.try_emplace(*digests[i], groups.size());
    if (fresh) groups.push_back({size, *digests[i], {}});
    const std::string& p = bucket[i].path;
    auto last = core::last_component(p);
    // The walked path is still used for the stat; the stripped text form is for the receiver.
    groups[it->second].files.push_back(
        {last ? path_text(*last) : std::string(), path_text(files::strip_verbatim_prefix(p)), modified_seconds(p)});
  }
  for (auto& g : groups)
    if (g.files.size() >= 2) out.push(std::move(g));
}

}  // namespace

// Judges by the last extension, ignoring case: "Scan.PDF" passes and "a.tar.gz" is looked up as
// "gz". Names without a dot, or whose last dot comes first, such as ".pdf", are refused.
bool is_duplicate_candidate(std::string_view path) {
  auto last = core::last_component(path);
  if (!last) return false;
  std::string_view name = *last;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = core::lower_utf8(path_text(name.substr(dot + 1)));
  return std::find(kCandidateExtensions.begin(), kCandidateExtensions.end(), ext) != kCandidateExtensions.end();
}

// The summary counts groups, not files. After a cancel in the hash phase it still counts the
// groups already handed over, with the cancelled flag set.
DuplicateScanSummary find_duplicates_job(const std::string& root_in, const core::CancelFlag& flag,
                                         std::optional<std::uint32_t> task_id, core::EventSink& events) {
  const std::string root = files::strip_verbatim_prefix(root_in);
  WalkOptions wo;
  wo.filter = scan_entry_filter;
  Walker walker(root, std::move(wo));

  // std::map keeps the hash phase's bucket order stable from run to run.
  std::map<std::uint64_t, std::vector<Candidate>> buckets;
  // The mount each file was first met on. The same file met again through another mount (a
  // bind mount inside the tree) is one file seen twice, not a duplicate: offering one path for
  // deletion would delete the other.
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> first_mount;
  std::uint64_t scanned = 0;
  for (;;) {
    if (core::is_cancelled(flag)) break;
    auto step = walker.next();
    if (step == Walker::Step::End) break;
    if (step == Walker::Step::Error) continue;
    const WalkEntry& e = walker.entry();
    if (!e.is_file()) continue;
    // Counts regular files of all types, before the extension check, so it runs ahead of the
    // number of candidates.
    ++scanned;
    if (is_duplicate_candidate(e.path())) {
      // A file without an identity is left out. The size read here becomes the bucket key and the
      // reported size, and is not read again before hashing.
      if (auto ident = e.identity()) {
        // try_emplace keeps the first mount: an inode first met on mount 5 is dropped when met on
        // mount 6, while another name for it on mount 5 is kept.
        auto [known, fresh] = first_mount.try_emplace({ident->id.dev, ident->id.ino}, ident->mount);
        // Hard links on one mount are two names of one file and stay a group.
        if (fresh || known->second == ident->mount) buckets[ident->size].push_back({std::string(e.path())});
      }
    }
    if (scanned % kWalkProgressEvery == 0) emit_progress(events, task_id, false, scanned, 0);
  }
  // No batch exists yet, so a cancel during the walk reports zero groups.
  if (core::is_cancelled(flag)) return {0, true};

  std::vector<std::pair<std::uint64_t, std::vector<Candidate>>> candidates;
  std::uint64_t candidates_total = 0;
  // A size met once cannot have a duplicate and costs no read. Buckets of 1, 2 and 3 files leave
  // two buckets and a total of 5.
  for (auto& [size, paths] : buckets) {
    if (paths.size() < 2) continue;
    candidates_total += paths.size();
    candidates.emplace_back(size, std::move(paths));
  }
  buckets.clear();
  // Announces the hash phase and its total, even when there is nothing to hash.
  emit_progress(events, task_id, true, 0, candidates_total);

  std::atomic<std::uint64_t> hashed{0};
  HashContext ctx{flag, task_id, candidates_total, hashed, events};
  EventBatch batch(events, "duplicates-partial", task_id, "groups", kDuplicateBatch);
  std::uint64_t total = 0;
  run_with_channel<DuplicateGroup>(
      [&](Channel<DuplicateGroup>& channel) {
        // Buckets run in parallel, and so do the files inside them. Groups therefore arrive in the
        // order buckets finish, which can vary, while files within a group keep walk order.
        tbb::parallel_for_each(candidates.begin(), candidates.end(),
                               [&](const auto& b) { hash_size_group(b.first, b.second, ctx, channel); });
      },
      [&](DuplicateGroup&& g) {
        // The group must be written completely before send_if_full, which may send the batch off.
        append_group(batch.next_item(), g);
        ++total;
        batch.send_if_full();
        return true;
      });
  // Sends the last groups, which did not fill a batch.
  batch.flush();
  return {total, core::is_cancelled(flag)};
}

}  // namespace qv::scan
