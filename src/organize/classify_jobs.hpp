#pragma once
// The bodies of the two classification commands. Both embed with the index of the first index
// root when there is one; `FirstRootIndex` is how they reach it, so that the command table
// decides where it comes from.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "organize/classify.hpp"

namespace qv::organize {

// The open index of the first registered root (opened on demand), or null.
using FirstRootIndex = std::function<std::shared_ptr<index::VectorIndex>()>;

// Each report becomes one "classify-progress" event {processed, total, phase}.
ClassifyProgressFn classify_progress_emitter(core::EventSink& events);

// With no index, the downloaded model alone embeds every file; nothing is stored anywhere.
core::Result<ClassifyPlan> classify_scheme_job(const std::vector<ListedFile>& files, const std::string& scheme_text,
                                               const std::shared_ptr<index::VectorIndex>& first_root,
                                               core::EventSink& events);

// ai_classify_files: by type, by time, or (with an index) by meaning.
core::Result<ClassifyPlan> classify_listed_files(const std::vector<ListedFile>& files, const std::string& strategy,
                                                 const FirstRootIndex& first_root, core::EventSink& events);
// ai_classify_custom: by the categories the user described.
core::Result<ClassifyPlan> classify_custom(const std::vector<ListedFile>& files, const std::string& scheme_text,
                                           const FirstRootIndex& first_root, core::EventSink& events);

}  // namespace qv::organize
