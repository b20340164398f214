#pragma once
// The extraction probe: which reader handles a file, how long its text is and how it begins.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "text/doc_kind.hpp"

namespace qv::text {

inline constexpr std::size_t PROBE_PREVIEW_CHARS = 300;

struct ProbeResult {
  std::string source;          // "plain", "zip_xml" or "none"
  std::uint64_t text_len = 0;  // characters of the whole text
  std::string preview;         // its first 300 characters
};

core::ojson to_json(const ProbeResult& r);

ProbeResult probe_text_extraction_job(const std::filesystem::path& path);

// The probe on the blocking pool; a failure of the job is "probe failed: " and its description.
core::Result<ProbeResult> probe_text_extraction(const std::string& path);

}  // namespace qv::text
