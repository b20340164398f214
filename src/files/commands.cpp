#include <sys/stat.h>

#include "core/executors.hpp"
#include "core/file_entry.hpp"
#include "files/changes.hpp"
#include "files/listing.hpp"
#include "files/listing_rules.hpp"
#include "files/path_ops.hpp"
#include "files/places.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"

namespace qv::files {

namespace {

using namespace ipc;

template <class T>
CommandResult fail(const core::Result<T>& r) {
  return std::unexpected(core::app_error_to_string(r.error()));
}

CommandResult path_reply(const core::Result<std::string>& r) { return r ? Reply::text(*r) : fail(r); }
CommandResult null_reply(const core::Result<void>& r) { return r ? Reply::null() : fail(r); }

}  // namespace

void register_files_commands(Dispatcher& d) {
  d.add({"list_directory", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = list_directory_json(a.text("path"));
           return r ? Reply::raw(std::move(*r)) : fail(r);
         }});
  d.add({"get_file_info", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = get_file_info(a.text("path"));
           if (!r) return fail(r);
           std::string out;
           core::append_json(out, *r);
           return Reply::raw(std::move(out));
         }});
  d.add({"sort_entries",
         Mode::Async,
         {{"entries", ArgType::FileEntryList}, {"options", ArgType::SortOptions, check_sort_options}},
         false,
         false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto entries = core::read_file_entries(a.raw("entries"));
           if (!entries) return std::unexpected(entries.error());
           sort_entries(*entries, read_sort_options(a.raw("options")));
           return Reply::raw(core::entries_to_json(*entries));
         }});
  d.add({"create_dir", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return null_reply(create_dir(a.text("path"))); }});
  d.add({"rename_item", Mode::Async, {{"oldPath", ArgType::Text}, {"newName", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return path_reply(rename_item(a.text("oldPath"), a.text("newName"))); }});
  d.add({"copy_item", Mode::Async, {{"src", ArgType::Text}, {"destDir", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return path_reply(copy_item(a.text("src"), a.text("destDir"))); }});
  d.add({"move_item", Mode::Async, {{"src", ArgType::Text}, {"destDir", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return path_reply(move_item(a.text("src"), a.text("destDir"))); }});
  d.add({"move_entries", Mode::Async, {{"paths", ArgType::TextList}, {"destDir", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto paths = a.text_list("paths");
           auto dest = a.text("destDir");
           if (paths.empty()) return std::unexpected(std::string("No files selected"));
           struct stat st {};
           if (has_nul(dest) || ::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
             return std::unexpected("Destination is not a directory: " + dest);
           auto job = core::run_blocking([&] { return move_entries_job(paths, dest); });
           if (!job) return std::unexpected(core::bare_job_failure(job.error()));
           if (!*job) return fail(*job);
           core::json list = core::json::array();
           for (auto& p : **job) list.push_back(std::move(p));
           return Reply::of(list);
         }});
  d.add({"delete_item", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return null_reply(delete_item(a.text("path"))); }});
  d.add({"home_dir", Mode::Sync, {}, false, false, [](const Args&, CallContext&) { return path_reply(home_dir()); }});
  d.add({"get_platform_info", Mode::Sync, {}, false, false,
         [](const Args&, CallContext&) -> CommandResult { return Reply::of(get_platform_info()); }});
  d.add({"disk_info", Mode::Sync, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult { return Reply::of(to_json(disk_info(a.text("path")))); }});
  d.add({"list_volumes", Mode::Sync, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           core::ojson list = core::ojson::array();
           for (const auto& v : list_volumes()) list.push_back(to_json(v));
           return Reply::of(list);
         }});
}

}  // namespace qv::files
