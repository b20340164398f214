// Commands that reach the desktop: icons, the clipboard's file list, opening with the default
// program, ejecting, and the text preview.
#include <sys/stat.h>

#include "files/eject.hpp"
#include "files/icons.hpp"
#include "files/path_ops.hpp"
#include "files/preview.hpp"
#include "files/replies.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"

namespace qv::files {

namespace {

using namespace ipc;

bool exists(const std::string& path) {
  // c_str() would end at an embedded NUL and a different, shorter path would be looked up, so such
  // text counts as missing. stat follows links, so a link whose target is gone counts as missing
  // too.
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Adds each command to the dispatcher with its argument types and a handler. Handlers take
// arguments by the names declared beside them, so the two spellings must agree, and they turn a
// failed result into the command's error instead of a reply.
void register_platform_commands(Dispatcher& d) {
  d.add({"get_file_icon",
         Mode::Sync,
         {{"path", ArgType::Text}, {"size", ArgType::OptU32}, {"isDir", ArgType::OptBool}},
         true,
         false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = get_file_icon(a.text("path"), a.opt_u32("size"), a.opt_bool("isDir"));
           return r ? Reply::text(*r) : fail(r);
         }});
  d.add({"clipboard_read_files", Mode::Sync, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           auto list = platform::file_clipboard()->read_files();
           if (!list) return std::unexpected(list.error());
           // Two levels are unpacked: the read itself can fail, which is an error, or succeed
           // without a file list, which is null.
           if (!*list) return Reply::null();
           core::json kept = core::json::array();
           for (const auto& p : **list)
             if (exists(p)) kept.push_back(p);
           // Paths that no longer exist have been dropped. Of two copied files with one since
           // deleted, one is returned; with both deleted the answer is null, the same as for a
           // clipboard without files, and not an empty array.
           return kept.empty() ? Reply::null() : Reply::of(kept);
         }});
  d.add({"clipboard_write_files", Mode::Sync, {{"paths", ArgType::TextList}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = platform::file_clipboard()->write_files(a.text_list("paths"));
           if (!r) return std::unexpected(r.error());
           return Reply::null();
         }});
  d.add({"open_in_system", Mode::Async, {{"path", ArgType::Text}}, true, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = platform::open_path(a.text("path"));
           // The prefix is put before the opener's own error text, so the caller sees which action
           // failed and why.
           if (!r) return std::unexpected("Failed to open in system: " + r.error());
           return Reply::null();
         }});
  // Unmounting can take long, so this runs off the event-loop thread.
  d.add({"eject_volume", Mode::Async, {{"mountPoint", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = eject_volume(a.text("mountPoint"));
           return r ? Reply::null() : fail(r);
         }});
  d.add({"read_text_file", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto r = read_text_file(a.text("path"));
           return r ? Reply::text(*r) : fail(r);
         }});
}

}  // namespace qv::files
