#pragma once
// File-name search and content search: the jobs behind `search_files` and
// `search_file_content`, and the records they share with the other scans.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/task_registry.hpp"
#include "scan/text_case.hpp"
#include "scan/walk_rules.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

struct SearchOptions {
  std::string pattern;
  std::optional<std::uint64_t> max_depth;
  bool include_hidden = false;
};

// The reader of `options` in either JSON form; its error is the record reader's text.
std::optional<std::string> check_search_options(const core::json& v);
SearchOptions read_search_options(const core::json& v);  // after check_search_options

struct ScanSummary {
  std::uint64_t total = 0;
  bool cancelled = false;
};
std::string summary_json(const ScanSummary& s);

// Sends {"<id_key>": id or null, "<list_key>": [items_json]}; a failed emit loses only the
// event, whatever it carried still counts.
// `marks_key`, when given, adds a second list beside the items: `marks_json` is its content.
void emit_batch(core::EventSink& events, std::string_view event, std::string_view id_key,
                std::optional<std::uint32_t> id, std::string_view list_key, std::string_view items_json,
                std::string_view marks_key = {}, std::string_view marks_json = {});

// The items of a long scan on their way to the front end: gathered as JSON and sent with
// emit_batch, {"task_id": id, "<list_key>": [...]}, once `size` or more are waiting, the rest by
// flush(). With a `marks_key`, each event also carries {"<marks_key>": [...]}: the paths given to
// mark() since the last event, which the front end treats apart from the other items.
class EventBatch {
 public:
  EventBatch(core::EventSink& events, std::string_view event, std::optional<std::uint32_t> task_id,
             std::string_view list_key, std::size_t size, std::string_view marks_key = {})
      : events_(events), event_(event), task_id_(task_id), list_key_(list_key), marks_key_(marks_key), size_(size) {}
  // The text to append one more item's JSON to.
  std::string& next_item() {
    if (count_ > 0) items_.push_back(',');
    ++count_;
    return items_;
  }
  void mark(std::string_view path) {
    if (!marks_.empty()) marks_.push_back(',');
    core::append_json_string(marks_, path);
  }
  void send_if_full() {
    if (count_ >= size_) flush();
  }
  void flush() {
    if (count_ == 0) return;
    emit_batch(events_, event_, "task_id", task_id_, list_key_, items_, marks_key_, marks_);
    items_.clear();
    marks_.clear();
    count_ = 0;
  }

 private:
  core::EventSink& events_;
  std::string_view event_;
  std::optional<std::uint32_t> task_id_;
  std::string_view list_key_;
  std::string_view marks_key_;
  std::size_t size_;
  std::string items_;
  std::string marks_;
  std::size_t count_ = 0;
};

inline constexpr std::uint64_t kDefaultSearchDepth = 20;
inline constexpr std::size_t kNameBatch = 100;
inline constexpr std::size_t kContentBatch = 100;
inline constexpr std::size_t kMaxHitsPerFile = 50;
inline constexpr std::uint64_t kMaxDocumentBytes = 20ull * 1024 * 1024;

ScanSummary search_files_job(const SearchOptions& options, const SearchRoots& roots, const core::CancelFlag& flag,
                             std::optional<std::uint32_t> search_id, core::EventSink& events);

struct FileContentSearchResult {
  std::string path;
  std::string name;
  std::uint64_t line_number = 0;
  std::string line_content;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
};

// The hits of one regular file (at most 50 lines, or one excerpt of a document); empty when
// the file is not searched, unreadable, not valid UTF-8 or holds no hit.
std::vector<FileContentSearchResult> match_file_content(const std::string& path, const Needle& needle,
                                                        const core::CancelFlag& flag = {});

std::uint64_t content_search_root(const std::string& root, const Needle& needle, std::uint64_t max_depth,
                                  const SearchRoots& all, const core::CancelFlag& flag,
                                  std::optional<std::uint32_t> task_id, core::EventSink& events);

ScanSummary search_file_content_job(const SearchRoots& roots, const std::string& pattern,
                                    std::optional<std::uint64_t> max_depth, const core::CancelFlag& flag,
                                    std::optional<std::uint32_t> task_id, core::EventSink& events);

// Walk settings shared by the searches: the depth limit, and for a scan with several roots the
// folders of the other roots, which are walked on their own.
WalkOptions search_walk_options(const SearchRoots& all, const std::string& root, std::uint64_t max_depth);

}  // namespace qv::scan
