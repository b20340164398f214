// Replays the committed seed corpora and every crash input kept from fuzzing, so that a fault
// once found stays fixed in the ordinary (and sanitized) test runs.
#include <gtest/gtest.h>

#include "fuzz_entry.hpp"
#include "fuzz_http.hpp"
#include "support/test_support.hpp"

namespace {

std::size_t replay(const std::string& kind, void (*one)(std::string_view)) {
  return qv::test::replay_fuzz_inputs("tests/fuzz", kind, one);
}

TEST(FuzzCorpus, EveryReaderSurvivesItsKeptInputs) {
  const std::pair<const char*, void (*)(std::string_view)> kinds[] = {
      {"range", qv::fuzz::range_one},
      {"scheme", qv::fuzz::scheme_one},
      {"tokenizer", qv::fuzz::tokenizer_one},
      {"command_args", qv::fuzz::command_args_one},
      {"trashinfo", qv::fuzz::trashinfo_one},
      {"zip", qv::fuzz::zip_one},
      {"http", qv::fuzz::http_one},
  };
  for (const auto& [kind, one] : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_GT(replay(kind, one), 0u) << "no seed inputs for " << kind;
  }
}

}  // namespace
