#include "organize/classify_jobs.hpp"

#include "core/executors.hpp"
#include "index/model_embedder.hpp"
#include "index/model_files.hpp"
#include "index/vector_store.hpp"

namespace qv::organize {

ClassifyProgressFn classify_progress_emitter(core::EventSink& events) {
  return [&events](std::uint64_t processed, std::uint64_t total, std::string_view phase) {
    core::ojson p = core::ojson::object();
    p["processed"] = processed;
    p["total"] = total;
    p["phase"] = std::string(phase);
    events.emit("classify-progress", p);
  };
}

core::Result<ClassifyPlan> classify_scheme_job(const std::vector<ListedFile>& files, const std::string& scheme_text,
                                               const std::shared_ptr<index::VectorIndex>& first_root,
                                               core::EventSink& events) {
  std::shared_ptr<index::TextEmbedder> embedder;
  if (first_root) {
    embedder = first_root->embedder;
  } else {
    auto status = index::model_files_status();
    auto dir = index::model_dir();
    if (!status.model_present || !status.tokenizer_present || !dir)
      return std::unexpected(
          core::AppErrorKind::other("Semantic model not downloaded. Please download it in AI index settings first"));
    // Only the model is needed: no database is opened, so nothing can be planted or shared.
    auto model = index::load_shared_model(*dir / index::kModelFileName, *dir / index::kTokenizerFileName);
    if (!model) return std::unexpected(core::AppErrorKind::other("Failed to load semantic model: " + model.error().message));
    embedder = std::make_shared<index::ModelEmbedder>(std::move(*model));
  }
  return classify_by_scheme(files, scheme_text, embedder, first_root, classify_progress_emitter(events));
}

core::Result<ClassifyPlan> classify_listed_files(const std::vector<ListedFile>& files, const std::string& strategy,
                                                 const FirstRootIndex& first_root, core::EventSink& events) {
  auto plan = core::run_blocking([&] {
    auto idx = first_root ? first_root() : nullptr;
    return classify_files(files, strategy, idx, classify_progress_emitter(events));
  });
  return core::job_result(std::move(plan));
}

core::Result<ClassifyPlan> classify_custom(const std::vector<ListedFile>& files, const std::string& scheme_text,
                                           const FirstRootIndex& first_root, core::EventSink& events) {
  auto plan = core::run_blocking([&] {
    auto idx = first_root ? first_root() : nullptr;
    return classify_scheme_job(files, scheme_text, idx, events);
  });
  return core::job_result(std::move(plan));
}

}  // namespace qv::organize
