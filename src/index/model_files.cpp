/*
 * Finds the model folder, measures the two model files there, and works out which host to fetch
 * them from and under what URL. The status functions build on model_dir and judge files by size
 * alone, without opening them. The source functions work on strings and take host settings from
 * the environment before the build's defaults. No result is kept between calls, so a changed file
 * or variable shows at the next call.
 */
#include "index/model_files.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/paths.hpp"

#ifndef QV_MODEL_HUB_URL
#define QV_MODEL_HUB_URL "https://huggingface.co"
#endif
#ifndef QV_MODEL_MIRROR_URL
#define QV_MODEL_MIRROR_URL "https://hf-mirror.com"
#endif
#ifndef QV_MODEL_REPO
#define QV_MODEL_REPO "intfloat/multilingual-e5-small"
#endif
#ifndef QV_MODEL_ONNX_SHA256
#define QV_MODEL_ONNX_SHA256 ""
#endif
#ifndef QV_MODEL_TOKENIZER_SHA256
#define QV_MODEL_TOKENIZER_SHA256 ""
#endif

namespace qv::index {

namespace {

// A missing file and an empty one both give 0.
std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A variable set to an empty text counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::string lower_hex(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

core::Result<std::filesystem::path> model_dir() {
  std::filesystem::path base;
  if (auto d = core::data_dir()) {
    base = *d;
  } else if (auto r = core::private_runtime_dir()) {
    // Other programs of the user share the runtime folder, so ours goes one level down.
    base = *r / core::kDataDirName;
  } else {
    return std::unexpected(core::AppErrorKind::other(
        "no folder for the model files: the home folder is unknown and XDG_RUNTIME_DIR is not a private folder"));
  }
  return base / "models" / "multilingual-e5-small";
}

ModelFilesStatus model_files_status() {
  ModelFilesStatus s;
  auto dir = model_dir();
  // Without a folder the defaults stand: sizes 0, both flags false.
  if (!dir) return s;
  s.model_size = file_size_or_zero(*dir / kModelFileName);
  s.tokenizer_size = file_size_or_zero(*dir / kTokenizerFileName);
  // The minimum itself counts: 10,485,760 bytes is present, one byte fewer is not.
  s.model_present = s.model_size >= kModelMinSize;
  s.tokenizer_present = s.tokenizer_size >= kTokenizerMinSize;
  return s;
}

core::ojson model_status_json() {
  const auto st = model_files_status();
  auto dir = model_dir();
  core::ojson o = core::ojson::object();
  o["loaded"] = st.model_size > 0;
  // Path names may hold any bytes, but JSON text must be UTF-8.
  o["model_path"] = dir ? core::to_valid_utf8(dir->string()) : std::string();
  o["model_size"] = st.model_size;
  return o;
}

ModelSources model_sources() {
  return {env_or("QV_MODEL_HUB_URL", QV_MODEL_HUB_URL), env_or("QV_MODEL_MIRROR_URL", QV_MODEL_MIRROR_URL),
          QV_MODEL_REPO};
}

std::string model_file_url(std::string_view base, std::string_view repo, std::string_view repo_path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += repo;
  url += "/resolve/main/";
  url += repo_path;
  return url;
}

std::string url_host(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  // The path goes first, so an '@' or ':' inside it is not taken for user info or a port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its colons; without a closing bracket npos + 1 wraps to 0 and the
  // host is empty.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string model_source_label(const ModelSources& s, std::string_view url) {
  const std::string mirror_host = url_host(s.mirror_base);
  std::string mirror_name = mirror_host;
  // "hf-mirror.com" becomes "hf-mirror". The empty check below matters because an empty name would
  // be found in every URL.
  if (auto dot = mirror_name.rfind('.'); dot != std::string::npos) mirror_name.resize(dot);
  if (!mirror_name.empty() && url.find(mirror_name) != std::string_view::npos) return mirror_host;
  const std::string hub_host = url_host(s.hub_base);
  if (!hub_host.empty() && url.find(hub_host) != std::string_view::npos) return hub_host;
  return std::string(url);
}

bool use_mirror_first(bool hub_reachable, bool mirror_reachable, const std::string& locale) {
  // If just one host answers, it wins. On a tie the language decides: "zh-CN" gives the mirror,
  // "en" the hub.
  if (hub_reachable != mirror_reachable) return mirror_reachable;
  return locale.size() >= 2 && locale.compare(0, 2, "zh") == 0;
}

std::string expected_sha256(bool is_model) {
  return lower_hex(is_model ? QV_MODEL_ONNX_SHA256 : QV_MODEL_TOKENIZER_SHA256);
}

}  // namespace qv::index
