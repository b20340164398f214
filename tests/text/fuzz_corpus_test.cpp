// Replays the committed fuzz corpus and every crash input kept from fuzzing, so that a fault
// once found stays fixed in the ordinary (and sanitized) test runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_entry.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t replay(const std::string& kind, void (*one)(std::string_view)) {
  std::size_t files = 0;
  for (const char* set : {"corpus", "regressions"}) {
    fs::path dir = fs::path(QV_SOURCE_DIR) / "tests/text/fuzz" / set / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(e.path().string());
      one(qv::test::read_file(e.path()));
      ++files;
    }
  }
  return files;
}

TEST(FuzzCorpus, OfficeReaderSurvivesEveryKeptInput) { EXPECT_GT(replay("office", qv::fuzz::office_one), 0u); }

TEST(FuzzCorpus, PdfReaderSurvivesEveryKeptInput) { EXPECT_GT(replay("pdf", qv::fuzz::pdf_one), 0u); }

}  // namespace
