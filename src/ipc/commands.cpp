#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"

namespace qv::ipc {

void register_all_commands(Dispatcher& d) {
  core::register_core_commands(d);
  files::register_files_commands(d);
  files::register_archive_commands(d);
  files::register_trash_commands(d);
  organize::register_organize_commands(d);
  text::register_text_commands(d);
  scan::register_scan_commands(d);
  index::register_model_commands(d);
  index::register_index_commands(d);
  files::register_platform_commands(d);
  scan::register_hash_commands(d);
}

}  // namespace qv::ipc
