#pragma once
// Where the embedding model's files live, when they count as present, and where they are
// fetched from.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::index {

inline constexpr const char* kModelFileName = "model.onnx";
inline constexpr const char* kTokenizerFileName = "tokenizer.json";
inline constexpr const char* kModelRepoPathOfModel = "onnx/model.onnx";
inline constexpr const char* kModelRepoPathOfTokenizer = "tokenizer.json";

inline constexpr std::uint64_t kModelMinSize = 10'485'760;   // 10 MiB
inline constexpr std::uint64_t kTokenizerMinSize = 102'400;  // 100 KiB

// <data folder>/models/multilingual-e5-small. Without a home folder the private runtime folder
// stands in for the data folder; a shared temporary folder is never used, since another user
// could plant files or links there. Fails with a readable text when neither exists. Touches no
// file.
core::Result<std::filesystem::path> model_dir();

struct ModelFilesStatus {
  bool model_present = false;
  bool tokenizer_present = false;
  std::uint64_t model_size = 0;
  std::uint64_t tokenizer_size = 0;
};

// Sizes from the file system (links followed); an unreadable file, or no model folder at all,
// counts as size 0. Never fails.
ModelFilesStatus model_files_status();

// The reply of `ai_model_status`: loaded, model_path, model_size in that order.
core::ojson model_status_json();

// The two hosts that serve the model files. Base URLs ("https://host") come from the build
// settings; QV_MODEL_HUB_URL and QV_MODEL_MIRROR_URL in the environment override them.
struct ModelSources {
  std::string hub_base;
  std::string mirror_base;
  std::string repo;  // "<publisher>/multilingual-e5-small"
};
ModelSources model_sources();

// <base>/<repo>/resolve/main/<path in the repository>
std::string model_file_url(std::string_view base, std::string_view repo, std::string_view repo_path);

// The host name of a base URL ("https://hf.example:8443/x" gives "hf.example").
std::string url_host(std::string_view url);

// The short name that progress shows for a source URL: the mirror's host when the URL contains
// the mirror's name (its host less the top-level suffix), else the hub's host when the URL
// contains it, else the URL itself.
std::string model_source_label(const ModelSources& s, std::string_view url);

// Whether the mirror is tried first, from the two probe results and the interface language.
bool use_mirror_first(bool hub_reachable, bool mirror_reachable, const std::string& locale);

// The configured SHA-256 (lower-case hex) of a model file; empty when none is configured.
std::string expected_sha256(bool is_model);

}  // namespace qv::index
