// Storage analysis: bytes and files per kind and the largest files under a set of roots.
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "core/lifetime.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "scan/analysis.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

namespace {

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

constexpr auto kKindLabels = std::to_array<KindLabel>({
    {"image", "Image"},
    {"video", "Video"},
    {"audio", "Audio"},
    {"pdf", "PDF"},
    {"ofd", "OFD"},
    {"xps", "XPS"},
    {"word", "Word Document"},
    {"spreadsheet", "Spreadsheet"},
    {"presentation", "Presentation"},
    {"document", "Document"},
    {"text", "Text/Code"},
    {"archive", "Archive"},
    {"app", "Application"},
    {"log", "Log File"},
    {"database", "Database"},
    {"other", "Other"},
});

using Totals = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

// Keeps the largest files seen; cut back whenever it reaches 32 so it never grows with the walk.
struct Largest {
  std::vector<core::FileEntry> files;
  void add(core::FileEntry e) {
    files.push_back(std::move(e));
    if (files.size() >= 32) cut();
  }
  void cut() {
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
    if (files.size() > kLargestFiles) files.resize(kLargestFiles);
  }
};

// What one pool thread has gathered; merged once the root's walk is done.
struct Partial {
  Totals totals;
  Largest largest;
};

}  // namespace

std::string_view kind_label(std::string_view kind) {
  for (const auto& k : kKindLabels)
    if (k.kind == kind) return k.label;
  return "Other";
}

StorageAnalysis analyze_storage_job(const std::vector<std::string>& roots, std::uint64_t max_depth) {
  std::vector<std::string> stripped;
  for (const auto& r : roots) stripped.push_back(files::strip_verbatim_prefix(r));
  const SearchRoots all{stripped, false};

  Totals totals;
  Largest largest;
  for (const auto& root : stripped) {
    tbb::enumerable_thread_specific<Partial> partials;
    parallel_stat_walk(
        root, search_walk_options(all, root, max_depth), [] { return core::shutdown_requested(); },
        [&](const std::string& path, const struct stat& st) {
          core::FileEntry fe;
          fe.path = path_text(files::strip_verbatim_prefix(path));
          auto last = core::last_component(fe.path);
          fe.name = last ? *last : std::string();
          fe.size = static_cast<std::uint64_t>(st.st_size);
          fe.modified = core::unix_seconds_or_zero(st.st_mtim.tv_sec);
          fe.kind = core::file_kind(fe.path, false);
          Partial& p = partials.local();
          auto& t = p.totals[fe.kind];
          t.first += fe.size;
          t.second += 1;
          p.largest.add(std::move(fe));
        });
    for (auto& p : partials) {
      for (const auto& [kind, t] : p.totals) {
        auto& sum = totals[kind];
        sum.first += t.first;
        sum.second += t.second;
      }
      for (auto& f : p.largest.files) largest.add(std::move(f));
    }
  }
  largest.cut();

  StorageAnalysis out;
  out.largest_files = std::move(largest.files);
  for (const auto& [kind, t] : totals) {
    out.total_analyzed += t.first;
    out.categories.push_back({kind, std::string(kind_label(kind)), t.first, t.second});
  }
  return out;
}

std::string to_json_text(const StorageAnalysis& a) {
  std::string out = "{\"categories\":[";
  for (std::size_t i = 0; i < a.categories.size(); ++i) {
    const auto& c = a.categories[i];
    if (i > 0) out += ',';
    out += "{\"kind\":";
    core::append_json_string(out, c.kind);
    out += ",\"label\":";
    core::append_json_string(out, c.label);
    out += ",\"size\":" + std::to_string(c.size) + ",\"count\":" + std::to_string(c.count) + "}";
  }
  out += "],\"largest_files\":";
  out += core::entries_to_json(a.largest_files);
  // Counted like any file, but the view offers no Delete on them.
  out += ",\"own_files\":[";
  const auto own = OwnFolders::current();
  bool first = true;
  for (const auto& f : a.largest_files) {
    if (!own.holds(f.path)) continue;
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, f.path);
  }
  out += ']';
  out += ",\"total_analyzed\":" + std::to_string(a.total_analyzed) + "}";
  return out;
}

}  // namespace qv::scan
