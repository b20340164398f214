// The command table as the front end knows it: every registered command must match a row here
// by name, mode and arguments. Every row must have a body.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using qv::ipc::ArgType;
using qv::ipc::Mode;

// One expected command. The order of args counts, since they are compared by position. The two
// flags at the end stand for uses_app and uses_state and may be left out when false: a row ending
// in "false, true", such as load_existing_index, uses the state but not the app.
struct Row {
  const char* name;
  Mode mode;
  std::vector<std::pair<const char*, ArgType>> args;
  bool app = false;
  bool state = false;
};

// For the message of a mismatch.
const char* arg_type_name(ArgType t) {
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a new argument type is added.
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::U32: return "u32";
    case ArgType::OptU32: return "opt u32";
    case ArgType::OptU64: return "opt u64";
    case ArgType::OptText: return "opt text";
    case ArgType::OptBool: return "opt bool";
    case ArgType::TextList: return "text list";
    case ArgType::OptTextList: return "opt text list";
    case ArgType::FileEntryList: return "FileEntry list";
    case ArgType::TrashRestoreItemList: return "TrashRestoreItem list";
    case ArgType::ListedFileList: return "ListedFile list";
    case ArgType::SortOptions: return "SortOptions";
    case ArgType::SearchOptions: return "SearchOptions";
    case ArgType::ClassifyPlan: return "ClassifyPlan";
  }
  // Reached only by a value that is none of the listed enumerators; the message of a failing test
  // still gets some text.
  return "?";
}

// Short names that keep each row of the table readable on a line.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// The rows are built on the first call and live until the program ends. Callers may therefore keep
// pointers to them, as the map in the matching test does.
const std::vector<Row>& expected_table() {
  static const std::vector<Row> rows = {
      {"cancel_task", S, {{"taskId", ArgType::U32}}},
      {"get_os_locale", S, {}},
      {"probe_text_extraction", A, {{"path", ArgType::Text}}, true},
      // The rows that touch paths run off the event-loop thread, with the names, arguments and
      // replies of synchronous commands; so does eject_volume.
      {"ai_model_status", A, {}},
      {"download_embedding_model", A, {}, true},
      {"build_vector_index", A, {{"root", ArgType::Text}, {"useInt8", ArgType::OptBool}}, true, true},
      {"load_existing_index", A, {{"root", ArgType::Text}}, false, true},
      {"delete_vector_index", A, {{"filePath", ArgType::Text}}, false, true},
      {"get_vector_index_status", A, {}, false, true},
      {"remove_index_root", A, {{"root", ArgType::Text}}, false, true},
      {"get_index_log", A, {{"root", ArgType::Text}}},
      {"semantic_search", A, {{"query", ArgType::Text}, {"maxResults", ArgType::OptU64}}, false, true},
      {"ai_get_tags", A, {}},
      {"ai_get_tag_files", A, {}},
      {"ai_add_tag", A, {{"path", ArgType::Text}, {"tag", ArgType::Text}}},
      {"ai_remove_tag", A, {{"path", ArgType::Text}, {"tag", ArgType::Text}}},
      {"ai_clear_all_tags", A, {}},
      {"ai_classify_files", A, {{"files", ArgType::ListedFileList}, {"strategy", ArgType::OptText}}, true, true},
      {"ai_classify_custom", A, {{"files", ArgType::ListedFileList}, {"schemeText", ArgType::Text}}, true, true},
      {"ai_execute_classify", A, {{"plan", ArgType::ClassifyPlan}}},
      {"ai_tag_files", A, {{"plan", ArgType::ClassifyPlan}}},
      {"ai_tag_file_entries", A, {{"tag", ArgType::Text}}},
      {"home_dir", S, {}},
      {"get_platform_info", A, {}},
      {"disk_info", A, {{"path", ArgType::Text}}},
      {"list_volumes", A, {}},
      {"eject_volume", A, {{"mountPoint", ArgType::Text}}},
      {"get_file_icon", A, {{"path", ArgType::Text}, {"size", ArgType::OptU32}, {"isDir", ArgType::OptBool}}, true},
      {"clipboard_read_files", S, {}},
      {"clipboard_write_files", S, {{"paths", ArgType::TextList}}},
      {"list_trash", A, {}},
      {"empty_trash", A, {}},
      {"list_directory", A, {{"path", ArgType::Text}}},
      {"create_dir", A, {{"path", ArgType::Text}}},
      {"delete_item", A, {{"path", ArgType::Text}}},
      {"sort_entries", A, {{"entries", ArgType::FileEntryList}, {"options", ArgType::SortOptions}}},
      {"get_file_info", A, {{"path", ArgType::Text}}},
      {"move_to_trash", A, {{"path", ArgType::Text}}},
      {"move_to_trash_batch", A, {{"paths", ArgType::TextList}}},
      {"restore_from_trash", A, {{"trashPath", ArgType::Text}, {"originalPath", ArgType::Text}}},
      {"restore_from_trash_batch", A, {{"items", ArgType::TrashRestoreItemList}}},
      {"rename_item", A, {{"oldPath", ArgType::Text}, {"newName", ArgType::Text}}},
      {"copy_item", A, {{"src", ArgType::Text}, {"destDir", ArgType::Text}}},
      {"move_item", A, {{"src", ArgType::Text}, {"destDir", ArgType::Text}}},
      {"move_entries", A, {{"paths", ArgType::TextList}, {"destDir", ArgType::Text}}},
      {"read_text_file", A, {{"path", ArgType::Text}}},
      {"open_in_system", A, {{"path", ArgType::Text}}, true},
      {"compress", A, {{"paths", ArgType::TextList}, {"dest", ArgType::Text}}},
      {"decompress", A, {{"path", ArgType::Text}, {"destDir", ArgType::Text}}},
      {"export_encrypted_zip", A, {{"paths", ArgType::TextList}, {"key", ArgType::Text}}, true},
      {"decrypt_zip", A, {{"archive", ArgType::Text}, {"key", ArgType::Text}}},
      {"search_files", A,
       {{"searchId", ArgType::OptU32}, {"root", ArgType::Text}, {"options", ArgType::SearchOptions}, {"scope", ArgType::OptText}},
       true},
      {"search_file_content", A,
       {{"taskId", ArgType::OptU32}, {"root", ArgType::Text}, {"pattern", ArgType::Text}, {"maxDepth", ArgType::OptU64},
        {"scope", ArgType::OptText}},
       true},
      {"list_all_files", A, {{"root", ArgType::Text}}},
      {"list_files_by_kind", A,
       {{"taskId", ArgType::OptU32}, {"root", ArgType::OptText}, {"roots", ArgType::OptTextList}, {"kinds", ArgType::TextList},
        {"maxDepth", ArgType::OptU64}},
       true},
      {"find_duplicates", A, {{"taskId", ArgType::OptU32}, {"root", ArgType::Text}}, true},
      {"analyze_storage", A, {{"root", ArgType::OptText}, {"roots", ArgType::OptTextList}, {"maxDepth", ArgType::OptU64}}},
      {"calculate_hash", A, {{"path", ArgType::Text}, {"algorithm", ArgType::Text}}},
  };
  return rows;
}

TEST(CommandTable, ExpectedTableHas58CommandsWith16Synchronous) {
  const auto& rows = expected_table();
  // Adding or removing a command means changing this number along with the table, so neither can
  // happen unnoticed.
  EXPECT_EQ(rows.size(), 58u);
  int sync = 0;
  for (const auto& r : rows) sync += r.mode == S ? 1 : 0;
  // Eleven listed as synchronous run off the event-loop thread: eject_volume and the rows that
  // touch paths.
  EXPECT_EQ(sync + 11, 16);
}

TEST(CommandTable, RegisteredCommandsMatchTheTable) {
  qv::test::CommandHarness h;
  std::map<std::string, const Row*> by_name;
  // Indexes the rows by name for the lookup below. The map holds pointers into the static table
  // and no copies of the rows.
  for (const auto& r : expected_table()) by_name[r.name] = &r;

  // The first of two directions: each registered command must have a row and agree with it. The
  // second, at the end, finds rows that no command was registered for.
  for (const auto* cmd : h.dispatcher.commands()) {
    auto it = by_name.find(cmd->name);
    // This has to stop the test rather than just record a failure, because the next line
    // dereferences the iterator.
    ASSERT_NE(it, by_name.end()) << "command outside the table: " << cmd->name;
    const Row& row = *it->second;
    EXPECT_EQ(cmd->mode, row.mode) << cmd->name;
    // A command can be registered with an empty handler, and the conversion to bool tells that
    // apart from one that can be called.
    EXPECT_TRUE(static_cast<bool>(cmd->handler)) << cmd->name << " has no body";
    EXPECT_EQ(cmd->uses_app, row.app) << cmd->name;
    EXPECT_EQ(cmd->uses_state, row.state) << cmd->name;
    // The loop below indexes both lists with one counter, so a difference in length must end the
    // test before it reads past the shorter one.
    ASSERT_EQ(cmd->args.size(), row.args.size()) << cmd->name;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      EXPECT_EQ(cmd->args[i].key, row.args[i].first) << cmd->name;
      // The message names the type that was registered; the expected one is in the table row.
      EXPECT_EQ(cmd->args[i].type, row.args[i].second)
          << cmd->name << " " << row.args[i].first << ": " << arg_type_name(cmd->args[i].type);
      // For these types the type alone does not say how to read the value, so the argument must
      // bring its own check. FileEntryList and ListedFileList are not held to this here.
      bool is_record = row.args[i].second == ArgType::SortOptions || row.args[i].second == ArgType::SearchOptions ||
                       row.args[i].second == ArgType::ClassifyPlan ||
                       row.args[i].second == ArgType::TrashRestoreItemList;
      if (is_record) {
        EXPECT_TRUE(static_cast<bool>(cmd->args[i].check)) << cmd->name << " has no record reader";
      }
    }
  }

  // Missing names are collected first and compared with an empty list, so one run reports all of
  // them instead of stopping at the first.
  std::vector<std::string> missing;
  for (const auto& r : expected_table())
    if (h.dispatcher.find(r.name) == nullptr) missing.push_back(r.name);
  EXPECT_EQ(missing, std::vector<std::string>{}) << "commands of the table without a body";
}

}  // namespace
