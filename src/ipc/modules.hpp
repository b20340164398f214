/*
 * Declares registration functions, grouped by namespace, that take a Dispatcher by reference and
 * return nothing. The forward declaration is enough for these signatures, so code that includes
 * only this header must also include dispatcher.hpp before it uses the class.
 */
#pragma once
// Each module registers the commands whose bodies it owns.
namespace qv::ipc {
class Dispatcher;
}

namespace qv::core {
void register_core_commands(ipc::Dispatcher& d);
}

namespace qv::files {
void register_files_commands(ipc::Dispatcher& d);
void register_archive_commands(ipc::Dispatcher& d);
void register_trash_commands(ipc::Dispatcher& d);
void register_platform_commands(ipc::Dispatcher& d);
}

namespace qv::organize {
void register_organize_commands(ipc::Dispatcher& d);
}

namespace qv::text {
void register_text_commands(ipc::Dispatcher& d);
}

namespace qv::scan {
void register_scan_commands(ipc::Dispatcher& d);
void register_hash_commands(ipc::Dispatcher& d);
}

namespace qv::index {
void register_model_commands(ipc::Dispatcher& d);
void register_index_commands(ipc::Dispatcher& d);
}
