#pragma once
// Classification of listed files into a plan: by modification time, or into the built-in
// categories (rules first, then the embedding model when one is at hand).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "organize/plan.hpp"

namespace qv::index {
struct VectorIndex;
class TextEmbedder;
}  // namespace qv::index

namespace qv::organize {

// One regular file as the listing of all files gives it; JSON form [path, name, kind].
struct ListedFile {
  std::string path;
  std::string name;
  std::string kind;
};

// Reads an argument the dispatcher has already checked as a list of three-text arrays.
std::vector<ListedFile> read_listed_files(const core::json& v);
// That argument with each path the item it stands for (core::resolve_shown_path); refused whole
// when one is ambiguous.
core::Result<core::json> resolve_listed_file_paths(const core::json& v);

// (processed, total, phase); may be called from several threads at once.
using ClassifyProgressFn = std::function<void(std::uint64_t, std::uint64_t, std::string_view)>;

// One folder per UTC year and month of the last modification ("2024/05"), or "Unknown date".
ClassifyPlan classify_by_time(const std::vector<ListedFile>& files);

// "by-time" (exactly) sorts by modification time; anything else into the built-in categories:
// protected files set apart, confident rule guesses taken, the rest scored by meaning with the
// index's model, or settled by rule or kind when there is no index. Cannot fail.
ClassifyPlan classify_files(const std::vector<ListedFile>& files, std::string_view strategy,
                            const std::shared_ptr<index::VectorIndex>& index, const ClassifyProgressFn& progress);

// Files sorted into the user's described categories. The embedder is required; the index, when
// given, supplies stored vectors and texts. Fails with the user-facing text.
core::Result<ClassifyPlan> classify_by_scheme(const std::vector<ListedFile>& files, std::string_view scheme_text,
                                              const std::shared_ptr<index::TextEmbedder>& embedder,
                                              const std::shared_ptr<index::VectorIndex>& index,
                                              const ClassifyProgressFn& progress);

// Mean in single precision, in order; 0 for none.
float mean_confidence(const std::vector<float>& values);

}  // namespace qv::organize
