/*
 * Runs the file-name search and builds the JSON it reports. The options record is read into
 * SearchOptions, and search_files_job then walks the roots one after another, tests each entry's
 * name against a Needle and gathers hits as FileEntry records. Hits leave through emit_entries and
 * emit_batch in groups while the walk goes on; the returned ScanSummary carries the count and
 * whether the job was cancelled. A cancel flag is polled between roots and between entries.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/file_entry.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "scan/search.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

namespace {

// The row order is a contract: read_search_options picks the values by index, 0 to 2. Only
// max_depth carries true, and it is the one value tested for null before it is read.
const std::array<core::FieldSpec, 3> kSearchOptionFields{{
    {"pattern", core::check_string, false},
    {"max_depth", core::check_u64, true},
    {"include_hidden", core::check_bool, false},
}};

void emit_entries(core::EventSink& events, std::optional<std::uint32_t> id, const std::vector<core::FileEntry>& batch) {
  std::string items;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) items.push_back(',');
    core::append_json(items, batch[i]);
  }
  emit_batch(events, "search-files-partial", "search_id", id, "entries", items);
}

}  // namespace

std::optional<std::string> check_search_options(const core::json& v) {
  auto r = core::read_record(v, "struct SearchOptions", kSearchOptionFields);
  if (!r) return r.error();
  return std::nullopt;
}

// A record that fails to read gives the defaults, and their empty pattern matches every name, so
// the check has to come first.
SearchOptions read_search_options(const core::json& v) {
  auto r = core::read_record(v, "struct SearchOptions", kSearchOptionFields);
  SearchOptions o;
  if (!r) return o;
  o.pattern = (*r)[0].get<std::string>();
  if (!(*r)[1].is_null()) o.max_depth = (*r)[1].get<std::uint64_t>();
  o.include_hidden = (*r)[2].get<bool>();
  return o;
}

void emit_batch(core::EventSink& events, std::string_view event, std::string_view id_key,
                std::optional<std::uint32_t> id, std::string_view list_key, std::string_view items_json,
                std::string_view marks_key, std::string_view marks_json) {
  // Doubled braces are fmt's escape for a literal one. Keys and items are spliced in unescaped, so
  // items_json must already be comma-joined JSON: id 7 with one item gives
  // {"search_id":7,"entries":[{...}]}.
  std::string payload = fmt::format("{{\"{}\":{},\"{}\":[", id_key, id ? std::to_string(*id) : "null", list_key);
  payload += items_json;
  payload += ']';
  if (!marks_key.empty()) payload += fmt::format(",\"{}\":[{}]", marks_key, marks_json);
  payload += '}';
  try {
    events.emit_raw(event, std::move(payload));
  } catch (...) {
    // Nothing to undo: the front end misses one batch.
  }
}

std::string summary_json(const ScanSummary& s) {
  return fmt::format("{{\"total\":{},\"cancelled\":{}}}", s.total, s.cancelled ? "true" : "false");
}

WalkOptions search_walk_options(const SearchRoots& all, const std::string& root, std::uint64_t max_depth) {
  WalkOptions wo;
  // Clamped before the cast, so that a huge depth cannot wrap to a small one where size_t is
  // narrower than 64 bits.
  wo.max_depth = static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, SIZE_MAX));
  wo.same_mount = all.whole_machine;
  if (all.roots.size() > 1) {
    auto own = file_id_of(root);
    for (const auto& other : all.roots) {
      if (other == root) continue;
      auto id = file_id_of(other);
      // A root that is the same folder under another spelling is left out, or this walk would list
      // its own root among the others. With "/" and "/home", the walk of "/" gets the id of
      // "/home".
      if (id && (!own || !(*id == *own))) wo.other_roots.push_back(*id);
    }
  }
  return wo;
}

ScanSummary search_files_job(const SearchOptions& options, const SearchRoots& roots, const core::CancelFlag& flag,
                             std::optional<std::uint32_t> search_id, core::EventSink& events) {
  std::string pattern = options.pattern;
  // Stars are dropped, not expanded: "*.txt" becomes ".txt" and matches anywhere in a name,
  // "a.txt.bak" included.
  std::erase(pattern, '*');
  const Needle needle(pattern);
  const std::uint64_t depth = options.max_depth.value_or(kDefaultSearchDepth);

  std::vector<core::FileEntry> batch;
  batch.reserve(kNameBatch);
  std::uint64_t total = 0;

  for (const auto& root : roots.roots) {
    if (core::is_cancelled(flag)) break;
    const std::string root_text = files::strip_verbatim_prefix(root);
    // Every entry's path runs through the root, so a hidden root hides the whole walk.
    if (!options.include_hidden && is_hidden_path(root_text)) continue;

    Walker walker(root, search_walk_options(roots, root, depth));
    for (;;) {
      auto step = walker.next();
      if (step == Walker::Step::End) break;
      if (step == Walker::Step::Error) continue;
      // Leaves only this root's walk; the test at the top of the outer loop then ends the job.
      if (core::is_cancelled(flag)) break;
      const WalkEntry& e = walker.entry();

      std::string name;
      if (e.depth() == 0) {
        auto last = core::last_component(root_text);
        if (!last) continue;  // a path without a last component ("/") is never a match
        name = std::string(*last);
      } else {
        std::string_view raw = e.name();
        if (!options.include_hidden && raw.front() == '.') {
          // Everything below a hidden folder is hidden too; not entering it changes nothing
          // but the time spent.
          walker.skip_current();
          continue;
        }
        name = path_text(raw);
      }
      // A folder whose name does not match is still entered, since hits may lie below it.
      if (!needle.contained_in(name)) continue;

      // Asked only after the name matched, which spares other entries the call; a hit that cannot
      // be read is neither counted nor sent.
      auto st = e.stat(true);
      if (!st) continue;
      core::FileEntry fe;
      // Swaps the root as walked for its stripped form by cutting root.size() bytes, which relies
      // on entry paths starting with root exactly as given.
      fe.path = e.depth() == 0 ? root_text : root_text + path_text(e.path().substr(root.size()));
      fe.name = std::move(name);
      fe.is_dir = S_ISDIR(st->st_mode);
      fe.size = static_cast<std::uint64_t>(st->st_size);
      fe.modified = core::unix_seconds_or_zero(st->st_mtim.tv_sec);
      fe.kind = core::file_kind(fe.path, fe.is_dir);
      ++total;
      batch.push_back(std::move(fe));
      // The batch outlives each root, so one event may mix roots. 250 hits go out as 100, 100 and
      // a final 50.
      if (batch.size() >= kNameBatch) {
        emit_entries(events, search_id, batch);
        batch.clear();
      }
    }
  }

  const bool cancelled = core::is_cancelled(flag);
  // After a cancel the front end has moved on; the counted rest is not sent.
  if (!batch.empty() && !cancelled) emit_entries(events, search_id, batch);
  return {total, cancelled};
}

}  // namespace qv::scan
