#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"
#include "organize/tags.hpp"

namespace qv::ipc {

namespace {

using Moves = std::vector<std::pair<std::string, std::string>>;
using MovesOf = Moves (*)(const Args& args, const core::json& reply);

// The file commands know nothing of tags; once one of them has renamed or moved items, the tags
// follow them here, so that a tag never keeps pointing at where a file used to be.
void carry_tags_after(Dispatcher& d, std::string_view name, MovesOf moves_of) {
  const Command* found = d.find(name);
  if (found == nullptr) return;
  Command c = *found;
  c.handler = [inner = std::move(c.handler), moves_of](const Args& a, CallContext& ctx) -> CommandResult {
    auto r = inner(a, ctx);
    if (!r) return r;
    auto reply = core::parse_json(r->json_text);
    if (!reply) return r;
    // The items are where the reply says whatever happens to their tags: a store that cannot
    // be written does not turn a done move into a failure.
    if (auto carried = organize::carry_tags(moves_of(a, *reply)); !carried)
      std::cerr << "quorrelin: tags not carried to the new path: " << core::display_app_error(carried.error()) << "\n";
    return r;
  };
  d.add(std::move(c));
}

Moves one_move(const Args& a, const char* key, const core::json& reply) {
  if (!reply.is_string()) return {};
  return {{a.text(key), reply.get<std::string>()}};
}

}  // namespace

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

  carry_tags_after(d, "rename_item", [](const Args& a, const core::json& reply) { return one_move(a, "oldPath", reply); });
  carry_tags_after(d, "move_item", [](const Args& a, const core::json& reply) { return one_move(a, "src", reply); });
  // The reply lists the new paths in the order of the paths given.
  carry_tags_after(d, "move_entries", [](const Args& a, const core::json& reply) {
    Moves moves;
    auto from = a.text_list("paths");
    if (!reply.is_array() || reply.size() != from.size()) return moves;
    for (std::size_t i = 0; i < from.size(); ++i)
      if (reply[i].is_string()) moves.emplace_back(from[i], reply[i].get<std::string>());
    return moves;
  });
}

}  // namespace qv::ipc
