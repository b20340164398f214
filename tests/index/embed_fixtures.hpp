#pragma once
// Paths of the embedding fixtures that tools/make_embed_fixtures.py writes into the build tree.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace qv::test {

inline std::filesystem::path embed_fixture(const std::string& name) {
  return std::filesystem::path(QV_BINARY_DIR) / "fixtures" / "embed" / name;
}

inline const core::json& tokenizer_json() {
  static const core::json j = core::json::parse(read_file(embed_fixture("tokenizer.json")));
  return j;
}

}  // namespace qv::test
