// Replays the committed fuzz corpus and every crash input kept from fuzzing, so that a fault
// once found stays fixed in the ordinary (and sanitized) test runs.
#include <gtest/gtest.h>

#include "fuzz/fuzz_entry.hpp"
#include "support/test_support.hpp"

namespace {

std::size_t replay(const std::string& kind, void (*one)(std::string_view)) {
  return qv::test::replay_fuzz_inputs("tests/text/fuzz", kind, one);
}

TEST(FuzzCorpus, OfficeReaderSurvivesEveryKeptInput) { EXPECT_GT(replay("office", qv::fuzz::office_one), 0u); }

TEST(FuzzCorpus, PdfReaderSurvivesEveryKeptInput) { EXPECT_GT(replay("pdf", qv::fuzz::pdf_one), 0u); }

}  // namespace
