#pragma once
// The command layer between a host's IPC bridge and the command bodies: the dispatcher of named
// commands, argument reading by camelCase key, and reply writing. The commands themselves are
// one table (commands.cpp) over plain functions of the modules below.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace qv::index {
class VectorIndexState;
}

namespace qv::ipc {

enum class Mode {
  Sync,   // runs on the thread that delivered the message (the event-loop thread)
  Async,  // runs on the worker pool; the body may move work to the blocking pool
};

enum class ArgType {
  Text,
  U32,
  OptU32,
  OptU64,
  OptText,
  OptBool,
  TextList,
  OptTextList,
  FileEntryList,
  TrashRestoreItemList,
  ListedFileList,
  SortOptions,
  SearchOptions,
  ClassifyPlan,
};

// Checks a record value; returns the reader's mismatch text. Required for the record types.
using RecordCheck = std::function<std::optional<std::string>(const core::json&)>;
// The checked value of a record argument whose records hold paths, each path the item it stands
// for (core::resolve_shown_path); the refusal of a name that stands for several items.
using RecordPaths = std::function<core::Result<core::json>(const core::json&)>;

struct ArgSpec {
  std::string key;
  ArgType type;
  RecordCheck check = {};
  RecordPaths paths = {};
};

// The arguments of one call, already checked against the command's ArgSpecs.
class Args {
 public:
  const core::json& raw(std::string_view key) const;  // null when absent
  std::string text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;

  void set(std::string key, core::json v) { values_[std::move(key)] = std::move(v); }

 private:
  std::map<std::string, core::json, std::less<>> values_;
};

struct Reply;
using CommandResult = std::expected<Reply, std::string>;

// A successful reply as JSON text.
struct Reply {
  std::string json_text;
  // Set when a synchronous command has done on the event loop what must be done there and the
  // rest, which touches paths, continues on the worker pool and gives the reply from there.
  std::function<CommandResult()> continue_on_pool;
  static Reply on_pool(std::function<CommandResult()> rest) {
    Reply r;
    r.continue_on_pool = std::move(rest);
    return r;
  }
  static Reply of(const core::ojson& v) { return {core::dump_compact(v), {}}; }
  static Reply of(const core::json& v) { return {core::dump_compact(v), {}}; }
  static Reply null() { return {"null", {}}; }
  static Reply text(std::string_view s) {
    Reply r;
    core::append_json_string(r.json_text, s);
    return r;
  }
  // Already-written JSON text (large listings are written without a DOM).
  static Reply raw(std::string s) { return {std::move(s), {}}; }
};

// What a call has besides its arguments: the host's event sink.
struct CallContext {
  core::EventSink& events;
};

using Handler = std::function<CommandResult(const Args&, CallContext&)>;

struct Command {
  std::string name;
  Mode mode = Mode::Async;
  std::vector<ArgSpec> args;
  bool uses_app = false;     // needs the running application: its event sink or its desktop
  bool uses_state = false;   // works on the managed index state given when the table was built
  Handler handler;
};

// Gives the one reply of a call: ok with JSON text, or the bare error text.
using Resolver = std::function<void(bool ok, std::string text)>;

class Dispatcher {
 public:
  explicit Dispatcher(core::EventSink& events);

  void add(Command c);
  const Command* find(std::string_view name) const;
  std::vector<const Command*> commands() const;

  core::EventSink& events() { return events_; }

  // Returns false, having started nothing, when the name is not a command. Otherwise the
  // resolver is called exactly once: before return for synchronous commands, later from a
  // worker for asynchronous ones. `args_json` is the arguments object as JSON text;
  // `bytes_payload` marks a raw byte payload instead.
  bool dispatch(std::string_view name, std::string_view args_json, Resolver resolve, bool bytes_payload = false);

  // dispatch, answering an unknown name with "Command <name> not found".
  void dispatch_or_reject(std::string_view name, std::string_view args_json, Resolver resolve,
                          bool bytes_payload = false);

  // Calls a command and waits for its reply; for tests and tools.
  struct Outcome {
    bool ok;
    std::string text;
  };
  Outcome call(std::string_view name, std::string_view args_json = "{}");

 private:
  void run(const Command& cmd, const std::string& args_json, bool bytes_payload, const Resolver& resolve);
  // Runs `job` on the worker pool, counted as running work from now on; false, with nothing
  // queued, once the program is closing.
  static bool post_counted(std::function<void()> job);

  core::EventSink& events_;
  std::map<std::string, Command, std::less<>> table_;
};

// "invalid args `key` for command `name`: detail"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// Registers the command table. The index commands, and classification's choice of index, use
// `state`, which must outlive the dispatcher; without one the index commands answer that the
// index state is not available.
void register_all_commands(Dispatcher& d, index::VectorIndexState* state = nullptr);

}  // namespace qv::ipc
