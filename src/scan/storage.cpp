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
#include "core/utf8.hpp"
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

// Largest first; files of equal size by path, so that the same tree always gives the same list.
bool larger(const core::FileEntry& a, const core::FileEntry& b) {
  if (a.size != b.size) return a.size > b.size;
  return a.path < b.path;
}

// Keeps the largest files seen; cut back whenever it reaches 32 so it never grows with the walk.
struct Largest {
  std::vector<core::FileEntry> files;
  // Once a cut has left a full list, a smaller file can never enter it.
  std::uint64_t floor = 0;
  bool wants(std::uint64_t size) const { return size >= floor; }
  void add(core::FileEntry e) {
    files.push_back(std::move(e));
    if (files.size() >= 32) cut();
  }
  void cut() {
    std::sort(files.begin(), files.end(), larger);
    if (files.size() > kLargestFiles) files.resize(kLargestFiles);
    if (files.size() == kLargestFiles) floor = files.back().size;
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
        [&](std::string_view folder, std::string_view name, const struct stat& st) {
          const auto size = static_cast<std::uint64_t>(st.st_size);
          Partial& p = partials.local();
          // Only a file that may be among the largest needs its whole path: the kind comes from
          // the name alone unless the name is one whose kind the path text could change.
          const bool by_name = !folder.empty() && name.find('\\') == std::string_view::npos && core::is_valid_utf8(name);
          std::string path;
          if (!by_name || p.largest.wants(size)) {
            path.reserve(folder.size() + name.size());
            path.append(folder).append(name);
            path = path_text(files::strip_verbatim_prefix(path));
          }
          std::string kind = core::file_kind(by_name ? name : std::string_view(path), false);
          auto& t = p.totals[kind];
          t.first += size;
          t.second += 1;
          if (!p.largest.wants(size)) return;
          core::FileEntry fe;
          auto last = core::last_component(path);
          fe.name = last ? *last : std::string();
          fe.path = std::move(path);
          fe.size = size;
          fe.modified = core::unix_seconds_or_zero(st.st_mtim.tv_sec);
          fe.kind = std::move(kind);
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
