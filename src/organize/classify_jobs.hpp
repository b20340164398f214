#pragma once
// The blocking work of the two classification commands and their registration. The commands
// take the index of the first index root from the managed index state; `FirstRootIndex` is how
// they reach it, so that the wiring stays in one place.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.hpp"
#include "organize/classify.hpp"

namespace qv::organize {

// The open index of the first registered root (opened on demand), or null.
using FirstRootIndex = std::function<std::shared_ptr<index::VectorIndex>(index::VectorIndexState*)>;

// Each report becomes one "classify-progress" event {processed, total, phase}.
ClassifyProgressFn classify_progress_emitter(ipc::EventSink& events);

// With no index, the downloaded model alone embeds every file; nothing is stored anywhere.
std::expected<ClassifyPlan, std::string> classify_scheme_job(const std::vector<ListedFile>& files,
                                                             const std::string& scheme_text,
                                                             const std::shared_ptr<index::VectorIndex>& first_root,
                                                             ipc::EventSink& events);

// Registers ai_classify_files and ai_classify_custom.
void add_classify_commands(ipc::Dispatcher& d, FirstRootIndex first_root_index);

}  // namespace qv::organize
