/*
 * Registers two synchronous commands with the dispatcher: one hands a task id on for cancelling
 * and replies null, the other replies with the locale tag, or null when there is none.
 */
#include "core/locale.hpp"
#include "core/task_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"

namespace qv::core {

void register_core_commands(ipc::Dispatcher& d) {
  using namespace ipc;
  d.add({"cancel_task", Mode::Sync, {{"taskId", ArgType::U32}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           cancel_task(a.u32("taskId"));
           return Reply::null();
         }});
  d.add({"get_os_locale", Mode::Sync, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           auto tag = get_os_locale();
           return tag ? Reply::text(*tag) : Reply::null();
         }});
}

}  // namespace qv::core
