/*
 * These tests drive the command dispatcher from the raw argument text to the reply text, and the
 * blocking executor below it. A call passes through name lookup, argument checks in table order
 * and then the handler, whose value, returned error or exception becomes the reply. Some tests use
 * the full set of registered commands, others add small probe commands to a bare dispatcher to
 * isolate one rule. Error messages are compared word for word, so a change of wording anywhere on
 * that path shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

#include "core/executors.hpp"
#include "support/test_support.hpp"

namespace {

using qv::core::json;
using namespace qv::ipc;
using qv::test::RecordingEventSink;

TEST(Dispatcher, UnknownNamesAreRejectedAsSentWithoutTrimmingOrCaseFolding) {
  qv::test::CommandHarness h;
  // The near misses differ from cancel_task by case, by a trailing space and by being only its
  // beginning; each must come back in the message exactly as it was sent.
  for (const char* name : {"nope", "Cancel_task", "cancel_task ", "cancel"}) {
    EXPECT_EQ(h.err(name), std::string("Command ") + name + " not found");
  }
  // For an unknown name dispatch returns false and never calls the resolver, so a caller has to
  // look at the return value or it would wait for a reply that does not come.
  EXPECT_FALSE(h.dispatcher.dispatch("nope", "{}", [](bool, std::string) { FAIL() << "resolver called"; }));
}

TEST(Dispatcher, U32ArgumentsAreCheckedStrictly) {
  qv::test::CommandHarness h;
  // Both ends of the range are accepted, 4294967295 and 0. The cases below start one step outside,
  // at 4294967296 and -1.
  EXPECT_TRUE(h.ok("cancel_task", {{"taskId", 4294967295u}}).is_null());
  EXPECT_TRUE(h.ok("cancel_task", {{"taskId", 0}}).is_null());
  struct Case {
    const char* args;
    const char* detail;
  } cases[] = {
      {R"({"taskId":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"taskId":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"taskId":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"taskId":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"taskId":null})", "invalid type: null, expected u32"},
      {R"({})", "command cancel_task missing required key taskId"},
  };
  for (const auto& c : cases) {
    // Passes the arguments as text, so a number like 1.5 or a missing key reaches the checks
    // exactly as written.
    auto out = h.dispatcher.call("cancel_task", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.text, std::string("invalid args `taskId` for command `cancel_task`: ") + c.detail) << c.args;
  }
}

TEST(Dispatcher, BytesPayloadIsRejectedForCommandsWithArguments) {
  qv::test::CommandHarness h;
  std::promise<std::pair<bool, std::string>> p;
  // The final true marks the payload as bytes. Dispatch still accepts the call and returns true,
  // because the command exists; the refusal arrives through the resolver.
  ASSERT_TRUE(h.dispatcher.dispatch("cancel_task", "", [&](bool ok, std::string t) { p.set_value({ok, t}); }, true));
  auto [ok, text] = p.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "command cancel_task expected a value for key taskId but the IPC call used a bytes payload");
}

// A table of argument shapes against a probe command that echoes what it read.
TEST(Dispatcher, ArgumentTypesOptionalsListsAndExtraKeys) {
  RecordingEventSink sink;
  Dispatcher d(sink);
  // Covers a required text, a list of records and three kinds of optional argument in one command.
  // The declared order matters, since it decides which error is reported first.
  d.add({"probe", Mode::Async,
         {{"path", ArgType::Text},
          {"maxResults", ArgType::OptU64},
          {"paths", ArgType::OptTextList},
          {"entries", ArgType::FileEntryList},
          {"flag", ArgType::OptBool}},
         false, false, [](const Args& a, CallContext&) -> CommandResult {
           // The fallbacks 50, empty list and true show up in the reply when an optional argument
           // has no value, so the test can see that null and an absent key are read alike.
           json out = {{"path", a.text("path")},
                       {"max", a.opt_u64("maxResults").value_or(50)},
                       {"paths", a.opt_text_list("paths").value_or(std::vector<std::string>{})},
                       {"n", a.raw("entries").size()},
                       {"flag", a.opt_bool("flag").value_or(true)}};
           return Reply::of(out);
         }});
  const char* entry = R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified":2,"kind":"other"})";
  // maxResults is null, paths and flag are absent, and extra is not declared; none of this may
  // fail the call.
  auto ok = d.call("probe", std::string(R"({"path":"/x","maxResults":null,"entries":[)") + entry + R"(],"extra":[1,2]})");
  ASSERT_TRUE(ok.ok) << ok.text;
  // Both sides are parsed before comparing, so the order of keys in the reply does not matter
  // here.
  EXPECT_EQ(json::parse(ok.text), json::parse(R"({"path":"/x","max":50,"paths":[],"n":1,"flag":true})"));

  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"path":null,"entries":[]})", "invalid args `path` for command `probe`: invalid type: null, expected a string"},
      {R"({"path":"/x","entries":[],"paths":"a"})",
       "invalid args `paths` for command `probe`: invalid type: string \"a\", expected a sequence"},
      {R"({"path":"/x","entries":[],"maxResults":-3})",
       "invalid args `maxResults` for command `probe`: invalid value: integer `-3`, expected u64"},
      {R"({"path":"/x","entries":[{"name":"a","name":"b","path":"/a","is_dir":false,"size":1,"modified":2,"kind":"x"}]})",
       "invalid args `entries` for command `probe`: duplicate field `name`"},
      {R"({"path":"/x","entries":[["a","/a",false,1,2]]})",
       "invalid args `entries` for command `probe`: invalid length 5, expected struct FileEntry with 6 elements"},
      {R"({"path":"/x","entries":[1]})",
       "invalid args `entries` for command `probe`: invalid type: integer `1`, expected struct FileEntry"},
      // The first failing argument in table order is the one reported.
      {R"({"flag":"yes"})", "invalid args `path` for command `probe`: command probe missing required key path"},
  };
  for (const auto& c : cases) {
    // An error in a list of records is reported for the whole argument, here entries, without the
    // position of the bad element.
    auto out = d.call("probe", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.text, c.error) << c.args;
  }
}

// Every step over an argument value recurses once per level; a deep one must be refused while
// it is read, wherever it sits, before anything is copied or checked.
TEST(Dispatcher, DeeplyNestedArgumentsAreRefusedBeforeTheyAreCopied) {
  qv::test::CommandHarness h;
  // Builds brackets that open and close again with nothing inside, so nested(2, '[', ']') gives
  // [[]].
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  const std::string deep = nested(150'000, '[', ']');  // 300 KB
  const std::string limit = "invalid type: sequence nested deeper than 128 levels, expected at most 128 levels";
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"root":"/nowhere","options":{"ignored":)" + deep + "}}",
       "invalid args `options` for command `search_files`: " + limit},
      {R"({"root":"/nowhere","junk":)" + deep + R"(,"options":{}})",
       "invalid args `junk` for command `search_files`: " + limit},
      {R"({"root":"/nowhere","options":)" + [] {
         // The same depth made of objects instead of arrays, with the number 1 at the centre,
         // because the message tells a map from a sequence.
         std::string o;
         for (int i = 0; i < 150'000; ++i) o += R"({"a":)";
         return o + "1" + std::string(150'000, '}');
       }() + "}",
       "invalid args `options` for command `search_files`: invalid type: map nested deeper than 128 levels, "
       "expected at most 128 levels"},
  };
  for (const auto& c : cases) {
    auto out = h.dispatcher.call("search_files", c.args);
    EXPECT_FALSE(out.ok);
    // The error names the top-level key that holds the deep value, even for junk, which the
    // command does not declare. Ignored keys are therefore measured too.
    EXPECT_EQ(out.text, c.error);
  }
  // Nesting up to the limit is read as before: here an ignored key beside a valid call.
  auto out = h.dispatcher.call("cancel_task", R"({"taskId":1,"extra":)" + nested(127, '[', ']') + "}");
  // The 127 arrays and the argument object around them make 128 levels, the most that is allowed.
  EXPECT_TRUE(out.ok) << out.text;
}

TEST(Dispatcher, RepliesAreCompactWithNonFiniteNumbersAsNullAndErrorsBare) {
  RecordingEventSink sink;
  Dispatcher d(sink);
  d.add({"nan", Mode::Sync, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           // An ordered object keeps its members as they were added, so the reply can be compared
           // as text: score, inf, name.
           qv::core::ojson v = qv::core::ojson::object();
           v["score"] = std::nan("");
           v["inf"] = INFINITY;
           v["name"] = "b";
           return Reply::of(v);
         }});
  // An error the handler returns reaches the caller unchanged, while an exception from the next
  // command is caught and gets the prefix "Task execution failed: ".
  d.add({"fails", Mode::Async, {}, false, false,
         [](const Args&, CallContext&) -> CommandResult { return std::unexpected(std::string("Not found: /tmp/x")); }});
  d.add({"throws", Mode::Async, {}, false, false,
         [](const Args&, CallContext&) -> CommandResult { throw std::runtime_error("boom"); }});
  auto nan = d.call("nan");
  EXPECT_TRUE(nan.ok);
  EXPECT_EQ(nan.text, R"({"score":null,"inf":null,"name":"b"})");
  auto fails = d.call("fails");
  EXPECT_FALSE(fails.ok);
  EXPECT_EQ(fails.text, "Not found: /tmp/x");
  auto throws = d.call("throws");
  EXPECT_FALSE(throws.ok);
  EXPECT_EQ(throws.text, "Task execution failed: boom");
  // The layer stays usable after a failure.
  EXPECT_TRUE(d.call("nan").ok);
}

TEST(Dispatcher, SynchronousCommandsReplyBeforeDispatchReturns) {
  qv::test::CommandHarness h;
  bool replied = false;
  std::thread::id thread;
  // The resolver writes to local variables by reference, which is sound because a synchronous
  // command has replied by the time dispatch returns. The recorded thread id shows that it ran on
  // the caller's own thread.
  h.dispatcher.dispatch("get_os_locale", "{}", [&](bool, std::string) {
    replied = true;
    thread = std::this_thread::get_id();
  });
  EXPECT_TRUE(replied);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

// More long bodies than the pool has threads, each holding its worker while its blocking job
// waits: a short command still gets a thread of its own and answers while all of them run.
TEST(Executors, LongBodiesNeverStallAShortCommand) {
  RecordingEventSink sink;
  Dispatcher d(sink);
  std::promise<void> release;
  // A shared future can be waited on by many jobs at once, and each lambda holds its own copy. One
  // set_value then lets all of them go.
  std::shared_future<void> gate = release.get_future().share();
  d.add({"long_scan", Mode::Async, {}, false, false, [gate](const Args&, CallContext&) -> CommandResult {
           auto r = qv::core::run_blocking([gate] { gate.wait(); });
           if (!r) return std::unexpected(r.error().text());
           return Reply::null();
         }});
  d.add({"short_list", Mode::Async, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           auto r = qv::core::run_blocking([] { return 42; });
           if (!r) return std::unexpected(r.error().text());
           return Reply::of(json(*r));
         }});
  // With 8 hardware threads this starts 16 long commands. hardware_concurrency may return 0 when
  // the number is unknown, and the lower bound of 4 then still gives 8.
  const std::size_t longs = 2 * std::max<std::size_t>(4, std::thread::hardware_concurrency());
  // The vector gets its full size at once and never grows, because the resolvers keep references
  // to its elements.
  std::vector<std::promise<void>> done(longs);
  std::vector<std::future<void>> futs;
  for (auto& p : done) {
    futs.push_back(p.get_future());
    d.dispatch("long_scan", "{}", [&p](bool, std::string) { p.set_value(); });
  }
  // Waits for the answer while the gate is still shut. If the short command had to queue behind
  // the long ones, this line would never return.
  auto out = d.call("short_list");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "42");
  // A wait of zero seconds only looks at the state: no long command may have replied yet, or the
  // short one would not have been competing with all of them.
  for (auto& f : futs) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  // The resolvers refer to promises in this function, so it must not return before the last of
  // them has been called.
  for (auto& f : futs) f.wait();
}

TEST(Executors, BlockingFailuresCarryTheTaskPrefix) {
  auto r = qv::core::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "disk gone");
  EXPECT_EQ(r.error().text(), "Task execution failed: disk gone");
  // An int is no std::exception and has no message to pass on, so the text falls back to "unknown
  // error".
  auto odd = qv::core::run_blocking([] { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "Task execution failed: unknown error");
  // A job's own Result passes through; only a job that threw gets the prefix.
  auto own = qv::core::job_result(qv::core::run_blocking(
      []() -> qv::core::Result<int> { return std::unexpected(qv::core::AppErrorKind::other("no room")); }));
  // There are two layers of result here, one from the executor and one from the job. job_result
  // folds them into one, and an error from the inner layer keeps its own wording.
  EXPECT_EQ(qv::core::app_error_to_string(own.error()), "no room");
}

// Events are told from worker threads in the middle of file work: a sink must drop an event
// it cannot deliver rather than unwind through the work.
static_assert(noexcept(std::declval<qv::core::EventSink&>().emit("e", std::declval<const qv::core::json&>())));
// Each overload is checked by itself, as noexcept on one says nothing about the others. The
// expressions are never evaluated, so no sink is needed and a violation stops the build.
static_assert(noexcept(std::declval<qv::core::EventSink&>().emit("e", std::declval<const qv::core::ojson&>())));
static_assert(noexcept(std::declval<qv::core::EventSink&>().emit_raw("e", std::declval<std::string>())));

}  // namespace

namespace {

// Record arguments name their reader once, and the first bad member in the order the message
// wrote them (the parsed record keeps its members sorted).
TEST(Dispatcher, RecordErrorsNameTheReaderAndTheFirstBadMemberAsWritten) {
  qv::test::CommandHarness h;
  // The head leaves the outer object open; each case supplies the value of options and the call
  // adds the closing brace.
  const std::string head = R"({"root":"/tmp","options":)";
  const std::string prefix = "invalid args `options` for command `search_files`: ";
  // The third and fourth case hold the same two bad members in opposite order, and the error
  // follows the order written. Going by sorted names would report include_hidden both times. The
  // last case shows that a null max_depth is accepted, so the missing pattern is what gets
  // reported.
  const std::pair<std::string, std::string> cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct SearchOptions)"},
      {R"(["a"])", "invalid length 1, expected struct SearchOptions with 3 elements"},
      {R"({"pattern":5,"include_hidden":"yes"})", "invalid type: integer `5`, expected a string"},
      {R"({"include_hidden":"yes","pattern":5})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"max_depth":-1,"pattern":5,"include_hidden":true})", "invalid value: integer `-1`, expected u64"},
      {R"({"include_hidden":true,"max_depth":null})", "missing field `pattern`"},
  };
  for (const auto& [options, error] : cases) {
    auto out = h.dispatcher.call("search_files", head + options + "}");
    EXPECT_FALSE(out.ok) << options;
    EXPECT_EQ(out.text, prefix + error) << options;
  }
}

}  // namespace
