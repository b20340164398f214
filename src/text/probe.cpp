/*
 * Picks a reader for a file by its text source, runs it, and reduces the text to its length and a
 * short beginning. The outer function hands that job to core::run_blocking and turns a failure
 * there into an application error.
 */
#include "text/probe.hpp"

#include <exception>

#include "core/executors.hpp"
#include "text/plain_text.hpp"
#include "core/utf8.hpp"
#include "text/zip_text.hpp"

namespace qv::text {

core::ojson to_json(const ProbeResult& r) {
  core::ojson o = core::ojson::object();
  o["source"] = r.source;
  o["text_len"] = r.text_len;
  o["preview"] = r.preview;
  return o;
}

ProbeResult probe_text_extraction_job(const std::filesystem::path& path) {
  const TextSource source = text_source(path);
  std::optional<std::string> text;
  if (source == TextSource::Plain) {
    text = read_plain_text(path);
  } else if (source == TextSource::ZipXml) {
    text = extract_zip_xml_text(path, document_kind(path));
  }
  // A source without a reader and a reader that gave nothing end alike: "none", even where a
  // reader was chosen.
  if (!text) return {"none", 0, ""};
  return {std::string(text_source_name(source)), core::count_chars(*text),
          std::string(core::first_chars(*text, PROBE_PREVIEW_CHARS))};
}

core::Result<ProbeResult> probe_text_extraction(const std::string& path) {
  auto r = core::run_blocking([&path] { return probe_text_extraction_job(path); });
  if (!r) return std::unexpected(core::AppErrorKind::other("probe failed: " + r.error().detail));
  return std::move(*r);
}

}  // namespace qv::text
