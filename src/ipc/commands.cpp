// The command table: every command the page can call, with its mode and arguments, over the
// plain functions of the modules that do the work. Here the arguments become typed values and
// the results become replies; the modules below know nothing of either.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "core/locale.hpp"
#include "core/task_registry.hpp"
#include "files/archives.hpp"
#include "files/changes.hpp"
#include "files/commands.hpp"
#include "files/eject.hpp"
#include "files/icons.hpp"
#include "files/listing.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"
#include "files/places.hpp"
#include "files/preview.hpp"
#include "files/trash.hpp"
#include "index/index_commands.hpp"
#include "index/model_download.hpp"
#include "index/model_files.hpp"
#include "ipc/dispatcher.hpp"
#include "organize/classify_jobs.hpp"
#include "organize/commands.hpp"
#include "organize/plan.hpp"
#include "organize/tags.hpp"
#include "scan/commands.hpp"
#include "text/probe.hpp"

namespace qv::ipc {

namespace {

using core::Result;

// ---- results into replies -----------------------------------------------------------------

CommandResult fail(const core::AppErrorKind& e) { return std::unexpected(core::app_error_to_string(e)); }

// For work that yields nothing on success: the page gets JSON null, or the error's text made by
// `fail`. An operation that has something to tell the page needs one of the helpers below instead.
CommandResult null_reply(const Result<void>& r) { return r ? Reply::null() : fail(r.error()); }
// For a string that is itself the value, such as the new path after a rename. Text that is already
// JSON belongs in `raw_reply`, which takes its result by value so that a long listing is moved
// into the reply and not copied.
CommandResult text_reply(const Result<std::string>& r) { return r ? Reply::text(*r) : fail(r.error()); }
// Already-written JSON text.
CommandResult raw_reply(Result<std::string> r) { return r ? Reply::raw(std::move(*r)) : fail(r.error()); }

// For results that `Reply::of` can take as they are. A type that needs its own `to_json` or a text
// writer first goes through `reply_with`, where the caller supplies that step.
template <class J>
CommandResult json_reply(const Result<J>& r) {
  return r ? Reply::of(*r) : fail(r.error());
}

// A typed result, written by `write` when it succeeded.
template <class T, class Write>
CommandResult reply_with(const Result<T>& r, Write&& write) {
  // The error leaves here, before the writer is called, so a writer may use its argument without
  // checking anything and needs no error branch of its own.
  if (!r) return fail(r.error());
  // The writer may return a plain `Reply` or a `CommandResult`, since its value is converted on
  // return. The clipboard command relies on this to hand back a reply that still has pool work to
  // do.
  return write(*r);
}

// A `Result<void>` has no value to dereference, so its writer takes no argument. Both templates
// match such a result, and overload resolution takes this one as the more specialised; without it
// the call would end in `write(*r)`, which cannot compile for void.
template <class Write>
CommandResult reply_with(const Result<void>& r, Write&& write) {
  // As above, the writer does not run on failure, so a fixed text such as "Deleted" is sent just
  // when the work succeeded.
  if (!r) return fail(r.error());
  // With no value to pass on, the writer can say no more than that the work succeeded.
  return write();
}

// Wraps the strings as a JSON array, so a successful call that yields no strings still answers
// with an empty array and not with null. The reply is either the whole list or one error, not a
// mixture.
CommandResult lines_reply(const Result<std::vector<std::string>>& r) {
  return reply_with(r, [](const std::vector<std::string>& lines) { return Reply::of(core::json(lines)); });
}

// ---- the table ----------------------------------------------------------------------------

// Nothing on the event loop may touch a path: one file system that never answers (a dropped
// network share) would hold every later command behind it. So the commands that ask the disk,
// the stores in the data folder or the icon theme's files run on the pool, their names,
// arguments and replies those of quick synchronous commands.
using enum ArgType;
// `using enum` above covers the argument types but not `Mode`, so these two constants give the
// tables equally short names for the modes.
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

// In these tables a handler fetches each argument by the name declared in `.args`, with the
// accessor of its type: `U32` with `u32`, `OptText` with `opt_text`, and the structured types with
// `raw`. A name or type changed in one place must change in the other. A handler that uses
// `ctx.events` sets `uses_app`, and one that works with the index state sets `uses_state`. Both
// commands here ask no path, so they can run on the event loop, where a cancel need not wait for a
// place on the pool.
std::vector<Command> core_commands() {
  return {
      {.name = "cancel_task",
       .mode = Sync,
       .args = {{"taskId", U32}},
       .handler = [](const Args& a, CallContext&) -> CommandResult {
         // The outcome is not passed on: the reply is null whatever the id, so the page cannot
         // tell from it whether such a task was still running.
         core::cancel_task(a.u32("taskId"));
         // Null here means that the request was taken, not that the task has ended.
         return Reply::null();
       }},
      {.name = "get_os_locale",
       .mode = Sync,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult {
         // An unknown locale is no error: the page gets null and must be ready for it.
         auto tag = core::get_os_locale();
         return tag ? Reply::text(*tag) : Reply::null();
       }},
  };
}

// The handlers hold no state of their own: each passes its arguments to one operation in `files`
// and picks the reply helper that fits the result type. Several of them change the disk, and all
// run on the pool, so nothing in this table makes two commands sent one after the other run in
// that order.
std::vector<Command> file_commands() {
  return {
      {.name = "list_directory",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) { return raw_reply(files::list_directory_json(a.text("path"))); }},
      {.name = "get_file_info",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) {
         // The entry is written straight into a string and sent as raw JSON. Sending that string
         // with `Reply::text` would treat the finished JSON as a plain string value.
         return reply_with(files::get_file_info(a.text("path")), [](const core::FileEntry& e) {
           std::string out;
           core::append_json(out, e);
           return Reply::raw(std::move(out));
         });
       }},
      {.name = "sort_entries",
       .mode = Async,
       .args = {{"entries", FileEntryList}, {"options", SortOptions, files::check_sort_options}},
       .handler = [](const Args& a, CallContext&) -> CommandResult {
         // `QV_TRY` leaves the handler with the error when the entries cannot be read, so a partly
         // read list is never sorted. That early return and the `Reply` at the end have different
         // types, which is why the lambda spells out its return type.
         auto entries = QV_TRY(core::read_file_entries(a.raw("entries")));
         // Sorts in place. The options are read without an error branch because
         // `check_sort_options`, named beside the argument, is the place where bad ones are turned
         // down; a new option needs both functions to know it.
         files::sort_entries(entries, files::read_sort_options(a.raw("options")));
         // The whole list goes back in its new order, in the form `entries_to_json` writes;
         // `ai_tag_file_entries` uses the same writer, so the page can read both lists alike.
         return Reply::raw(core::entries_to_json(entries));
       }},
      {.name = "create_dir",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) { return null_reply(files::create_dir(a.text("path"))); }},
      {.name = "rename_item",
       .mode = Async,
       .args = {{"oldPath", Text}, {"newName", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return text_reply(files::rename_item(a.text("oldPath"), a.text("newName"))); }},
      {.name = "copy_item",
       .mode = Async,
       .args = {{"src", Text}, {"destDir", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return text_reply(files::copy_item(a.text("src"), a.text("destDir"))); }},
      {.name = "move_item",
       .mode = Async,
       .args = {{"src", Text}, {"destDir", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return text_reply(files::move_item(a.text("src"), a.text("destDir"))); }},
      {.name = "move_entries",
       .mode = Async,
       .args = {{"paths", TextList}, {"destDir", Text}},
       .handler = [](const Args& a, CallContext&) {
         // One destination serves the whole list of paths. The reply is a list of strings, unlike
         // `move_item`, which answers with a single one.
         return lines_reply(files::move_entries(a.text_list("paths"), a.text("destDir")));
       }},
      {.name = "delete_item",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) { return null_reply(files::delete_item(a.text("path"))); }},
      {.name = "read_text_file",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) { return text_reply(files::read_text_file(a.text("path"))); }},
  };
}

// The modes differ within this group. `home_dir` and the two clipboard commands start on the event
// loop; the others, which may wait for a disk, a mount or another program, go straight to the
// pool.
std::vector<Command> place_commands() {
  return {
      {.name = "home_dir",
       .mode = Sync,
       .args = {},
       .handler = [](const Args&, CallContext&) { return text_reply(files::home_dir()); }},
      {.name = "get_platform_info",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult { return Reply::of(files::get_platform_info()); }},
      {.name = "disk_info",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) -> CommandResult {
         // There is no error branch here: `disk_info` gives a plain value, so whatever it could
         // find out is what the page receives.
         return Reply::of(files::to_json(files::disk_info(a.text("path"))));
       }},
      {.name = "list_volumes",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult {
         // Made an array explicitly because a default-constructed JSON value is null: with no
         // volumes the page must still get `[]`, which it can loop over.
         core::ojson list = core::ojson::array();
         for (const auto& v : files::list_volumes()) list.push_back(files::to_json(v));
         return Reply::of(list);
       }},
      // Unmounting can take long, so this runs off the event-loop thread.
      {.name = "eject_volume",
       .mode = Async,
       .args = {{"mountPoint", Text}},
       .handler = [](const Args& a, CallContext&) { return null_reply(files::eject_volume(a.text("mountPoint"))); }},
      {.name = "get_file_icon",
       .mode = Async,
       .args = {{"path", Text}, {"size", OptU32}, {"isDir", OptBool}},
       .uses_app = true,
       .handler = [](const Args& a, CallContext&) {
         // An absent `size` or `isDir` is passed on as an empty optional and not replaced here, so
         // `get_file_icon` can tell "not given" from a given 0 or false.
         return text_reply(files::get_file_icon(a.text("path"), a.opt_u32("size"), a.opt_bool("isDir")));
       }},
      // The desktop's clipboard is read on the event loop, which it needs; which of its paths
      // still exist is asked on the pool, where a path that never answers holds nothing up.
      {.name = "clipboard_read_files",
       .mode = Sync,
       .args = {},
       .handler = [](const Args&, CallContext&) {
         // Three outcomes are possible: an error when the clipboard cannot be read, null at once
         // when it holds no file list, and otherwise a reply that is finished later on the pool.
         return reply_with(files::read_clipboard_list(), [](const std::optional<std::vector<std::string>>& list) {
           if (!list) return Reply::null();
           // The list is copied into the closure. The reference points into the temporary result
           // of `read_clipboard_list`, which is gone once the handler returns, while the pool may
           // run this work later; capturing by reference would read freed memory.
           return Reply::on_pool([list = *list]() -> CommandResult {
             // This is optional as well, so the page can get null even though the clipboard did
             // hold a list.
             auto kept = files::existing_clipboard_files(list);
             return kept ? Reply::of(core::json(*kept)) : Reply::null();
           });
         });
       }},
      {.name = "clipboard_write_files",
       .mode = Sync,
       .args = {{"paths", TextList}},
       .handler = [](const Args& a,
                     CallContext&) { return null_reply(files::write_clipboard_files(a.text_list("paths"))); }},
      {.name = "open_in_system",
       .mode = Async,
       .args = {{"path", Text}},
       .uses_app = true,
       .handler = [](const Args& a, CallContext&) { return null_reply(files::open_in_system(a.text("path"))); }},
  };
}

// The commands for a single item answer with null, a path or an error, whereas the batch commands
// answer with a summary object. A caller that moves from one kind to the other must read a
// different reply.
std::vector<Command> trash_commands() {
  return {
      {.name = "list_trash",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) {
         // The list starts as an explicit array, so an empty trash gives `[]` and not null.
         return reply_with(files::list_trash_items(), [](const std::vector<files::TrashItem>& items) {
           core::ojson list = core::ojson::array();
           for (const auto& t : items) list.push_back(files::to_json(t));
           return Reply::of(list);
         });
       }},
      {.name = "empty_trash",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) { return null_reply(files::purge_trash()); }},
      {.name = "move_to_trash",
       .mode = Async,
       .args = {{"path", Text}},
       .handler = [](const Args& a, CallContext&) { return null_reply(files::move_path_to_trash(a.text("path"))); }},
      {.name = "move_to_trash_batch",
       .mode = Async,
       .args = {{"paths", TextList}},
       .handler = [](const Args& a, CallContext&) {
         // An error replaces the summary when the call as a whole fails; otherwise the page gets
         // the summary and has to look inside it for how the batch went.
         return reply_with(files::move_to_trash_batch(a.text_list("paths")),
                           [](const files::MoveSummary& s) { return Reply::of(files::to_json(s)); });
       }},
      {.name = "restore_from_trash",
       .mode = Async,
       .args = {{"trashPath", Text}, {"originalPath", Text}},
       .handler = [](const Args& a, CallContext&) {
         // Null when the item is back in its place; the path it took when that was taken.
         return reply_with(files::restore_trash_item(a.text("trashPath"), a.text("originalPath")),
                           [](const files::RestoredPlace& r) { return r.renamed ? Reply::text(r.path) : Reply::null(); });
       }},
      {.name = "restore_from_trash_batch",
       .mode = Async,
       .args = {{"items", TrashRestoreItemList, files::check_trash_restore_item}},
       .handler = [](const Args& a, CallContext&) {
         // Typed copies are built first, so the restore works on plain structs and knows nothing
         // of JSON. The order of the page's list is kept.
         std::vector<files::TrashRestoreItem> items;
         // `read_trash_restore_item` returns an item directly, with no way here to report a bad
         // one. It therefore depends on `check_trash_restore_item`, named beside the argument, and
         // the two must agree on the fields.
         for (const auto& v : a.raw("items")) items.push_back(files::read_trash_restore_item(v));
         return reply_with(files::restore_from_trash_batch(items),
                           [](const files::RestoreSummary& s) { return Reply::of(files::to_json(s)); });
       }},
  };
}

// Three of these answer with one string when their work is done. The encrypted export differs: it
// replies early and wraps its path in an array.
std::vector<Command> archive_commands() {
  return {
      {.name = "compress",
       .mode = Async,
       .args = {{"paths", TextList}, {"dest", Text}},
       .handler = [](const Args& a, CallContext&) {
         // The destination is a required argument, so no default name is chosen here; the string
         // in the reply comes from `compress` itself.
         return text_reply(files::compress(a.text_list("paths"), a.text("dest")));
       }},
      {.name = "decompress",
       .mode = Async,
       .args = {{"path", Text}, {"destDir", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return text_reply(files::decompress(a.text("path"), a.text("destDir"))); }},
      {.name = "decrypt_zip",
       .mode = Async,
       .args = {{"archive", Text}, {"key", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return text_reply(files::decrypt_zip(a.text("archive"), a.text("key"))); }},
      // Replies as soon as the archive's name is reserved; the export reports by events.
      {.name = "export_encrypted_zip",
       .mode = Async,
       .args = {{"paths", TextList}, {"key", Text}},
       .uses_app = true,
       .handler = [](const Args& a, CallContext& ctx) {
         // The path is sent as an array of one element, not as a bare string: for `/a/b.zip` the
         // page receives `["/a/b.zip"]`. `array` is called by name because plain braces around one
         // value can be taken for a copy of that value.
         return reply_with(files::export_encrypted_zip(a.text_list("paths"), a.text("key"), ctx.events),
                           [](const std::string& path) { return Reply::of(core::json::array({path})); });
       }},
  };
}

// The commands given `ctx.events` can report while they run, and their reply is the closing
// summary. Their id is optional and is passed on as given, so an absent one reaches the scan as an
// empty optional.
std::vector<Command> scan_commands() {
  // Shared by the three commands that return a `ScanSummary`. They capture it by value because the
  // handlers live on in the dispatcher after this function has returned; a reference to this local
  // would dangle.
  auto summary = [](const scan::ScanSummary& s) { return Reply::raw(scan::summary_json(s)); };
  return {
      {.name = "search_files",
       .mode = Async,
       .args = {{"searchId", OptU32}, {"root", Text}, {"options", SearchOptions, scan::check_search_options},
                {"scope", OptText}},
       .uses_app = true,
       .handler = [summary](const Args& a, CallContext& ctx) {
         // `read_search_options` has no error branch here, so it relies on `check_search_options`,
         // named in the argument's entry. The scope is a separate optional argument and not part
         // of the options.
         return reply_with(scan::search_files(a.opt_u32("searchId"), a.text("root"),
                                              scan::read_search_options(a.raw("options")), a.opt_text("scope"),
                                              ctx.events),
                           summary);
       }},
      {.name = "search_file_content",
       .mode = Async,
       .args = {{"taskId", OptU32}, {"root", Text}, {"pattern", Text}, {"maxDepth", OptU64}, {"scope", OptText}},
       .uses_app = true,
       .handler = [summary](const Args& a, CallContext& ctx) {
         // Only the pattern and the root are required. An absent `maxDepth` is passed on as an
         // empty optional, which keeps it distinct from a depth of 0.
         return reply_with(scan::search_file_content(a.opt_u32("taskId"), a.text("root"), a.text("pattern"),
                                                     a.opt_u64("maxDepth"), a.opt_text("scope"), ctx.events),
                           summary);
       }},
      {.name = "list_all_files",
       .mode = Async,
       .args = {{"root", Text}},
       .handler = [](const Args& a, CallContext&) { return raw_reply(scan::list_all_files(a.text("root"))); }},
      {.name = "list_files_by_kind",
       .mode = Async,
       .args = {{"taskId", OptU32}, {"root", OptText}, {"roots", OptTextList}, {"kinds", TextList}, {"maxDepth", OptU64}},
       .uses_app = true,
       .handler = [summary](const Args& a, CallContext& ctx) {
         // The page may name a single `root`, a list of `roots`, or neither, since both are
         // optional. `chosen_roots` turns the two into the one value the scan takes;
         // `analyze_storage` calls it the same way, so the rule for which one counts stays in one
         // place.
         return reply_with(scan::list_files_by_kind(a.opt_u32("taskId"),
                                                    scan::chosen_roots(a.opt_text_list("roots"), a.opt_text("root")),
                                                    a.text_list("kinds"), a.opt_u64("maxDepth"), ctx.events),
                           summary);
       }},
      {.name = "find_duplicates",
       .mode = Async,
       .args = {{"taskId", OptU32}, {"root", Text}},
       .uses_app = true,
       .handler = [](const Args& a, CallContext& ctx) {
         // The duplicate scan has a summary type of its own, so the shared `summary` lambda does
         // not fit; `summary_json` is overloaded for both types.
         return reply_with(scan::find_duplicates(a.opt_u32("taskId"), a.text("root"), ctx.events),
                           [](const scan::DuplicateScanSummary& s) { return Reply::raw(scan::summary_json(s)); });
       }},
      {.name = "analyze_storage",
       .mode = Async,
       .args = {{"root", OptText}, {"roots", OptTextList}, {"maxDepth", OptU64}},
       .handler = [](const Args& a, CallContext&) {
         // Takes neither a task id nor the event channel: the page hears nothing until the whole
         // analysis is done, and then gets it in one reply.
         return reply_with(scan::analyze_storage(scan::chosen_roots(a.opt_text_list("roots"), a.opt_text("root")),
                                                 a.opt_u64("maxDepth")),
                           [](const scan::StorageAnalysis& r) { return Reply::raw(scan::to_json_text(r)); });
       }},
      {.name = "calculate_hash",
       .mode = Async,
       .args = {{"path", Text}, {"algorithm", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return json_reply(scan::calculate_hash(a.text("path"), a.text("algorithm"))); }},
  };
}

// `uses_app` is set although the handler leaves its context alone, as it also is for
// `get_file_icon` and `open_in_system`. The flag therefore cannot be worked out from whether a
// handler uses `ctx`.
std::vector<Command> text_commands() {
  return {
      {.name = "probe_text_extraction",
       .mode = Async,
       .args = {{"path", Text}},
       .uses_app = true,
       .handler = [](const Args& a, CallContext&) {
         return reply_with(text::probe_text_extraction(a.text("path")),
                           [](const text::ProbeResult& r) { return Reply::of(text::to_json(r)); });
       }},
  };
}

// The handlers keep a copy of the bare pointer `state` and do not own it, so the state must
// outlive the dispatcher that holds them. Commands that leave it unused, such as `get_index_log`,
// do not set `uses_state`.
std::vector<Command> index_commands(index::VectorIndexState* state) {
  return {
      {.name = "ai_model_status",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult { return Reply::of(index::model_status_json()); }},
      {.name = "download_embedding_model",
       .mode = Async,
       .args = {},
       .uses_app = true,
       .handler = [](const Args&, CallContext& ctx) {
         // The reply is sent when `download_model` returns, and the result carries no value, so
         // the text is fixed; anything to be shown in between has to go through the events.
         return reply_with(index::download_model(ctx.events),
                           []() { return Reply::text("Model download complete"); });
       }},
      {.name = "build_vector_index",
       .mode = Async,
       .args = {{"root", Text}, {"useInt8", OptBool}},
       .uses_app = true,
       .uses_state = true,
       .handler = [state](const Args& a, CallContext& ctx) {
         // Without `useInt8` the wish is int8: an absent argument gives `value_or(true)`, that is
         // true, while an explicit false asks for float32. It is a wish only: `open_vector_index`
         // goes by the format recorded in `index_meta` when there is one, so a float32 index stays
         // float32.
         return text_reply(
             index::build_index(state, a.text("root"), a.opt_bool("useInt8").value_or(true), ctx.events));
       }},
      {.name = "load_existing_index",
       .mode = Async,
       .args = {{"root", Text}},
       .uses_state = true,
       .handler = [state](const Args& a,
                          CallContext&) { return json_reply(index::load_existing_index(state, a.text("root"))); }},
      {.name = "delete_vector_index",
       .mode = Async,
       .args = {{"filePath", Text}},
       .uses_state = true,
       .handler = [state](const Args& a, CallContext&) {
         // The result carries no value, so "Deleted" says that the call succeeded, not whether the
         // index held anything for that path.
         return reply_with(index::delete_vector_index(state, a.text("filePath")),
                           []() { return Reply::text("Deleted"); });
       }},
      {.name = "get_vector_index_status",
       .mode = Async,
       .args = {},
       .uses_state = true,
       .handler = [state](const Args&, CallContext&) { return json_reply(index::get_vector_index_status(state)); }},
      {.name = "remove_index_root",
       .mode = Async,
       .args = {{"root", Text}},
       .uses_state = true,
       .handler = [state](const Args& a,
                          CallContext&) { return json_reply(index::remove_index_root(state, a.text("root"))); }},
      {.name = "get_index_log",
       .mode = Async,
       .args = {{"root", Text}},
       .handler = [](const Args& a, CallContext&) { return text_reply(index::get_index_log(a.text("root"))); }},
      {.name = "semantic_search",
       .mode = Async,
       .args = {{"query", Text}, {"maxResults", OptU64}},
       .uses_state = true,
       .handler = [state](const Args& a, CallContext&) {
         // An absent `maxResults` is not filled in here; `semantic_search` receives the empty
         // optional and decides what it means.
         return json_reply(index::semantic_search(state, a.text("query"), a.opt_u64("maxResults")));
       }},
  };
}

// The index is handed to the classifiers as a function and not as a handle. It is looked up when a
// classification asks for it, so an index loaded, replaced or removed after registration is taken
// into account.
std::vector<Command> organize_commands(index::VectorIndexState* state) {
  // Classification embeds with the index of the first index root when there is one.
  organize::FirstRootIndex first_root = [state] { return index::first_root_index(state); };
  // Both classify commands answer through this writer, so a plan looks the same to the page
  // whether it came from a strategy or from a custom scheme.
  auto plan_reply = [](const organize::ClassifyPlan& p) { return Reply::raw(organize::to_json_text(p)); };
  // The dispatcher has already run check_classify_plan on the argument.
  auto plan_arg = [](const Args& a) { return *organize::read_classify_plan(a.raw("plan")); };
  // The records that carry paths, read and resolved the same way by every command taking them.
  const ArgSpec plan_spec{"plan", ClassifyPlan, organize::check_classify_plan, organize::resolve_plan_paths};
  // The empty braces hold the place of the check function that `plan_spec` has, so that the path
  // resolver lands in the fourth field. Leaving them out would put the resolver where the check
  // belongs.
  const ArgSpec files_spec{"files", ListedFileList, {}, organize::resolve_listed_file_paths};
  // The rows copy the specs and lambdas above, which are locals of this function. Copies of
  // `first_root` still share the one `state` pointer inside it.
  return {
      {.name = "ai_get_tags",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult {
         // The store is loaded anew on each call, here and in `ai_get_tag_files`, so the reply
         // shows tags changed by earlier commands. This command sends just what `tag_colours`
         // takes from it, the other one the whole store.
         return Reply::of(organize::tag_colours(organize::load_tag_store()));
       }},
      {.name = "ai_get_tag_files",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) -> CommandResult { return Reply::of(organize::load_tag_store()); }},
      {.name = "ai_add_tag",
       .mode = Async,
       .args = {{"path", Text}, {"tag", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return null_reply(organize::add_tag(a.text("path"), a.text("tag"))); }},
      {.name = "ai_remove_tag",
       .mode = Async,
       .args = {{"path", Text}, {"tag", Text}},
       .handler = [](const Args& a,
                     CallContext&) { return null_reply(organize::remove_tag(a.text("path"), a.text("tag"))); }},
      {.name = "ai_clear_all_tags",
       .mode = Async,
       .args = {},
       .handler = [](const Args&, CallContext&) { return null_reply(organize::clear_all_tags()); }},
      {.name = "ai_classify_files",
       .mode = Async,
       .args = {files_spec, {"strategy", OptText}},
       .uses_app = true,
       .uses_state = true,
       .handler = [first_root, plan_reply](const Args& a, CallContext& ctx) {
         // An absent strategy becomes "by-type". A given one, even an unknown name, is passed on
         // unchanged, so it is for `classify_listed_files` to judge it.
         return reply_with(organize::classify_listed_files(organize::read_listed_files(a.raw("files")),
                                                           a.opt_text("strategy").value_or("by-type"), first_root,
                                                           ctx.events),
                           plan_reply);
       }},
      {.name = "ai_classify_custom",
       .mode = Async,
       .args = {files_spec, {"schemeText", Text}},
       .uses_app = true,
       .uses_state = true,
       .handler = [first_root, plan_reply](const Args& a, CallContext& ctx) {
         // The scheme text is required and has no default, unlike the strategy above. The files
         // are read in the same way and the same lookup supplies the index.
         return reply_with(organize::classify_custom(organize::read_listed_files(a.raw("files")),
                                                     a.text("schemeText"), first_root, ctx.events),
                           plan_reply);
       }},
      {.name = "ai_execute_classify",
       .mode = Async,
       .args = {plan_spec},
       .handler = [plan_arg](const Args& a,
                             CallContext&) { return lines_reply(organize::execute_classify(plan_arg(a))); }},
      {.name = "ai_tag_files",
       .mode = Async,
       .args = {plan_spec},
       .handler = [plan_arg](const Args& a, CallContext&) { return lines_reply(organize::tag_files(plan_arg(a))); }},
      {.name = "ai_tag_file_entries",
       .mode = Async,
       .args = {{"tag", Text}},
       .handler = [](const Args& a, CallContext&) {
         // The tag's files come back as full file entries and not as bare paths, so the page can
         // show them like a directory listing.
         return reply_with(organize::tagged_file_entries(a.text("tag")),
                           [](const std::vector<core::FileEntry>& e) { return Reply::raw(core::entries_to_json(e)); });
       }},
  };
}

}  // namespace

// Fills the dispatcher with the whole table. `state` is stored in handlers that run long after
// this returns, so the caller must keep it alive as long as `d` can still run commands.
void register_all_commands(Dispatcher& d, index::VectorIndexState* state) {
  // Tags follow whatever the commands move, whichever command it is.
  organize::follow_moves();
  // The list holds plain function pointers, and `auto*` needs them all to have one type. That is
  // why the two groups that take `state` are added separately below; a new group without
  // parameters can simply join this list. The vector that `group()` returns lives until its loop
  // ends, so its commands can be moved out.
  for (auto* group : {core_commands, file_commands, place_commands, trash_commands, archive_commands, scan_commands,
                      text_commands})
    for (auto& c : group()) d.add(std::move(c));
  // These handlers capture `state` as they are built, so the pointer must already be the final one
  // when this runs.
  for (auto& c : index_commands(state)) d.add(std::move(c));
  // Uses the same `state` as the index commands, so classification sees the index roots that those
  // commands load and remove.
  for (auto& c : organize_commands(state)) d.add(std::move(c));
}

}  // namespace qv::ipc
