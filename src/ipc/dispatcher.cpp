#include "ipc/dispatcher.hpp"

#include <fmt/format.h>
#include <future>

#include "core/error.hpp"
#include "core/executors.hpp"
#include "core/file_entry.hpp"
#include "core/lifetime.hpp"
#include "core/path_ops.hpp"

namespace qv::ipc {

using core::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

const json& null_json() {
  static const json n = nullptr;
  return n;
}

bool is_optional(ArgType t) {
  return t == ArgType::OptU32 || t == ArgType::OptU64 || t == ArgType::OptText || t == ArgType::OptBool ||
         t == ArgType::OptTextList;
}

std::optional<std::string> check_list_of(const json& v, const RecordCheck& each) {
  if (!v.is_array()) return core::invalid_type(v, "a sequence");
  for (const auto& item : v)
    if (auto e = each(item)) return e;
  return std::nullopt;
}

std::optional<std::string> check_listed_file(const json& v) {
  // A ListedFile is a (path, name, kind) triple of texts.
  if (!v.is_array()) return core::invalid_type(v, "a tuple of size 3");
  if (v.size() != 3) return fmt::format("invalid length {}, expected a tuple of size 3", v.size());
  for (const auto& s : v)
    if (auto e = core::check_string(s)) return e;
  return std::nullopt;
}

// A parsed record keeps its members sorted by key. When a record's check fails, it is run again
// over the members one more at a time in the order the message gave them, so that the error
// names the first bad member in that order; members not yet added only ever read as missing.
std::string first_failure_in_message_order(const ArgSpec& spec, const json& v, const std::string& args_json,
                                           std::string whole) {
  if (!v.is_object() || v.size() < 2) return whole;
  const core::ojson ordered = core::ojson::parse(args_json, nullptr, false);
  if (!ordered.is_object() || !ordered.contains(spec.key) || !ordered.at(spec.key).is_object()) return whole;
  json partial = json::object();
  for (const auto& [key, value] : v.items())
    if (core::is_duplicate_marker(key)) partial[key] = value;
  for (const auto& member : ordered.at(spec.key).items()) {
    const std::string& key = member.key();
    if (!v.contains(key) || partial.contains(key)) continue;
    partial[key] = v.at(key);
    auto e = spec.check(partial);
    if (e && !e->starts_with("missing field")) return *e;
  }
  return whole;
}

std::optional<std::string> check_value(const ArgSpec& spec, const json& v) {
  switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptText: return core::check_string(v);
    case ArgType::U32:
    case ArgType::OptU32: return core::check_u32(v);
    case ArgType::OptU64: return core::check_u64(v);
    case ArgType::OptBool: return core::check_bool(v);
    case ArgType::TextList:
    case ArgType::OptTextList: return core::check_string_list(v);
    case ArgType::FileEntryList: {
      if (!v.is_array()) return core::invalid_type(v, "a sequence");
      for (const auto& item : v) {
        auto e = core::read_file_entry(item);
        if (!e) return e.error();
      }
      return std::nullopt;
    }
    case ArgType::ListedFileList: return check_list_of(v, check_listed_file);
    case ArgType::TrashRestoreItemList:
      if (!spec.check) return std::string("no reader for this argument");
      return check_list_of(v, spec.check);
    case ArgType::SortOptions:
    case ArgType::SearchOptions:
    case ArgType::ClassifyPlan:
      if (!spec.check) return std::string("no reader for this argument");
      return spec.check(v);
  }
  return std::nullopt;
}

// Keys whose texts name files or folders. A relative one would be resolved against the
// program's working folder, which the user never chose, so it is refused before any body runs.
// (`trashPath` is looked up among the trash's items, which answer an unknown one themselves.)
bool is_path_key(std::string_view key) {
  static constexpr std::string_view keys[] = {"path",     "paths",        "src",     "dest",       "destDir",
                                              "root",     "roots",        "filePath", "originalPath",
                                              "oldPath",  "archive",      "mountPoint"};
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// The refusal of a relative path: the commands that already answer "invalid path" for a path
// they cannot use say so here too; the others report it as the system would.
std::string relative_path_error(std::string_view command) {
  static constexpr std::string_view invalid_path_commands[] = {"copy_item", "move_item",  "move_entries",
                                                               "compress",  "decompress", "export_encrypted_zip"};
  for (auto c : invalid_path_commands)
    if (c == command) return "invalid path";
  return core::display_app_error(core::AppErrorKind::from_errno(EINVAL));
}

// Tags and the index's root list are kept by path text (removing a root never touches a file);
// building or loading an index answers a relative root with its own message, which names it.
bool judges_own_paths(std::string_view command) {
  static constexpr std::string_view commands[] = {"ai_add_tag", "ai_remove_tag", "build_vector_index",
                                                  "load_existing_index", "remove_index_root"};
  for (auto c : commands)
    if (c == command) return true;
  return false;
}

std::optional<std::string> check_absolute(const Command& cmd, const ArgSpec& spec, const json& v) {
  if (!is_path_key(spec.key) || judges_own_paths(cmd.name)) return std::nullopt;
  auto relative = [](const json& s) {
    if (!s.is_string()) return false;
    std::string_view t = s.get_ref<const std::string&>();
    if (t.starts_with(R"(\\?\)")) t.remove_prefix(4);  // the verbatim prefix, which the commands strip
    return !t.empty() && t.front() != '/';
  };
  bool bad = relative(v);
  if (v.is_array())
    for (const auto& item : v) bad |= relative(item);
  if (bad) return relative_path_error(cmd.name);
  return std::nullopt;
}

// A path argument as the item it names: a text from a listing stands for the real name behind
// its U+FFFD characters (core::resolve_shown_path). Tag and root texts are kept as written, and
// so are places in the trash, which are ids. The paths inside records are found by the reader
// of their record type.
std::expected<json, std::string> resolve_paths(const Command& cmd, const ArgSpec& spec, const json& v) {
  auto one = [](const json& s) -> std::expected<json, std::string> {
    if (!s.is_string()) return s;
    auto real = core::resolve_shown_path(s.get_ref<const std::string&>());
    if (!real) return std::unexpected(core::display_app_error(real.error()));
    return json(std::move(*real));
  };
  if (spec.paths) {
    auto real = spec.paths(v);
    if (!real) return std::unexpected(core::display_app_error(real.error()));
    return std::move(*real);
  }
  // Texts compared with lists kept as shown texts (volumes, index roots), and the original
  // place of a restore, which goes back to where the trash recorded, are not file names here.
  const bool compared = spec.key == "originalPath" || spec.key == "mountPoint" || spec.key == "filePath";
  if (!is_path_key(spec.key) || compared || judges_own_paths(cmd.name)) return v;
  if (!v.is_array()) return one(v);
  json out = json::array();
  for (const auto& item : v) out.push_back(QV_TRY(one(item)));
  return out;
}

// Reads the declared arguments in table order; the first failure ends the call.
std::expected<Args, std::string> read_args(const Command& cmd, const std::string& args_json, bool bytes_payload) {
  Args args;
  if (cmd.args.empty()) return args;
  if (bytes_payload) {
    return std::unexpected(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       cmd.name, cmd.args.front().key));
  }
  json obj = json::object();
  if (!args_json.empty()) {
    std::string failed_key;
    auto parsed = core::parse_json(args_json, &failed_key);
    if (!parsed)
      return std::unexpected(
          invalid_args(failed_key.empty() ? cmd.args.front().key : failed_key, cmd.name, parsed.error()));
    obj = std::move(*parsed);
  }
  if (!obj.is_object()) {
    return std::unexpected(invalid_args(cmd.args.front().key, cmd.name, core::invalid_type(obj, "a map")));
  }
  for (const auto& spec : cmd.args) {
    auto it = obj.find(spec.key);
    if (it == obj.end() || it->is_null()) {
      if (is_optional(spec.type)) continue;
      if (it == obj.end()) {
        return std::unexpected(
            invalid_args(spec.key, cmd.name, fmt::format("command {} missing required key {}", cmd.name, spec.key)));
      }
    }
    if (auto e = check_value(spec, *it)) {
      std::string detail = spec.check ? first_failure_in_message_order(spec, *it, args_json, *e) : *e;
      return std::unexpected(invalid_args(spec.key, cmd.name, detail));
    }
    if (auto e = check_absolute(cmd, spec, *it)) return std::unexpected(*e);
    args.set(spec.key, QV_TRY(resolve_paths(cmd, spec, *it)));
  }
  return args;
}

}  // namespace

const json& Args::raw(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? null_json() : it->second;
}
std::string Args::text(std::string_view key) const { return raw(key).get<std::string>(); }
std::uint32_t Args::u32(std::string_view key) const { return raw(key).get<std::uint32_t>(); }
std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
std::vector<std::string> Args::text_list(std::string_view key) const { return raw(key).get<std::vector<std::string>>(); }
std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

Dispatcher::Dispatcher(core::EventSink& events) : events_(events) {}

void Dispatcher::add(Command c) {
  std::string name = c.name;
  table_.insert_or_assign(std::move(name), std::move(c));
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<const Command*> Dispatcher::commands() const {
  std::vector<const Command*> out;
  for (const auto& [_, c] : table_) out.push_back(&c);
  return out;
}

namespace {

void resolve_with(std::expected<CommandResult, core::JobFailure> result, const Resolver& resolve) {
  if (!result)
    resolve(false, result.error().text());
  else if (*result)
    resolve(true, std::move((*result)->json_text));
  else
    resolve(false, std::move(result->error()));
}

}  // namespace

bool Dispatcher::post_counted(std::function<void()> job) {
  if (core::shutdown_requested()) return false;
  // Counted from the moment it is queued, so that shutdown waits for it before the host that
  // takes its reply goes.
  auto activity = std::make_shared<core::Activity>();
  core::worker_pool().post([job = std::move(job), activity]() mutable {
    job();
    job = nullptr;  // what the host's resolver holds goes before the activity ends
    activity.reset();
  });
  return true;
}

void Dispatcher::run(const Command& cmd, const std::string& args_json, bool bytes_payload, const Resolver& resolve) {
  auto args = read_args(cmd, args_json, bytes_payload);
  if (!args) {
    resolve(false, args.error());
    return;
  }
  CallContext ctx{events_};
  auto result = core::catch_job_failure([&] { return cmd.handler(*args, ctx); });
  if (result && *result && (*result)->continue_on_pool) {
    auto rest = std::move((*result)->continue_on_pool);
    if (!post_counted([rest = std::move(rest), resolve] { resolve_with(core::catch_job_failure(rest), resolve); }))
      resolve(false, "The program is closing");
    return;
  }
  resolve_with(std::move(result), resolve);
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Resolver resolve, bool bytes_payload) {
  const Command* cmd = find(name);
  if (cmd == nullptr) return false;
  if (cmd->mode == Mode::Sync) {
    run(*cmd, std::string(args_json), bytes_payload, resolve);
    return true;
  }
  if (!post_counted([this, cmd, args = std::string(args_json), bytes_payload, resolve] {
                     run(*cmd, args, bytes_payload, resolve);
                   }))
    resolve(false, "The program is closing");
  return true;
}

void Dispatcher::dispatch_or_reject(std::string_view name, std::string_view args_json, Resolver resolve,
                                    bool bytes_payload) {
  if (dispatch(name, args_json, resolve, bytes_payload)) return;
  resolve(false, fmt::format("Command {} not found", name));
}

Dispatcher::Outcome Dispatcher::call(std::string_view name, std::string_view args_json) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto fut = promise->get_future();
  dispatch_or_reject(name, args_json, [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  return fut.get();
}

}  // namespace qv::ipc
