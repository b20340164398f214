/*
 * Checks the wrapping of command replies and events: a value goes in as the JSON it already is,
 * with null for an empty one, while error texts and event names are escaped as strings.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/envelope.hpp"

using qv::core::json;

TEST(Envelope, CarriesRepliesAndErrorTextsAsJson) {
  EXPECT_EQ(qv::shell::reply_envelope(true, "[1,{\"a\":null}]"), R"({"ok":true,"value":[1,{"a":null}]})");
  EXPECT_EQ(qv::shell::reply_envelope(true, ""), R"({"ok":true,"value":null})");
  const std::string texts[] = {"Not found: /a\"b", "line\nbreak \\ </script>", std::string("bad \xff utf8"),
                               "\");alert(1);(\""};
  for (const auto& t : texts) {
    auto parsed = json::parse(qv::shell::reply_envelope(false, t));
    EXPECT_EQ(parsed["ok"], false);
    // An ill-formed byte such as \xff is expected back in its repaired form.
    EXPECT_EQ(parsed["error"], qv::core::to_valid_utf8(t));
  }
}

TEST(Envelope, EventNamesAreWrittenAsJsonStrings) {
  auto parsed = json::parse(qv::shell::event_message("\");alert(1);(\"", R"({"name":"x"})"));
  EXPECT_EQ(parsed["event"], "\");alert(1);(\"");
  EXPECT_EQ(parsed["payload"]["name"], "x");
}
