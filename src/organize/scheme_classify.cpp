#include <algorithm>

#include "index/vector_store.hpp"
#include "organize/categories.hpp"
#include "organize/classify.hpp"
#include "organize/protection.hpp"
#include "organize/scheme_score.hpp"
#include "organize/semantic.hpp"
#include "core/text_case.hpp"

namespace qv::organize {

std::vector<CategoryScore> score_custom_categories(const std::vector<CategoryPrototype>& prototypes,
                                                   const std::vector<float>& file_vector, std::string_view lower_name,
                                                   std::string_view lower_text) {
  std::vector<CategoryScore> scores;
  scores.reserve(prototypes.size());
  for (const auto& p : prototypes) {
    std::size_t a = 0, b = 0;
    for (const auto& k : p.keywords) {
      if (lower_name.find(k) != std::string_view::npos) ++a;
      if (lower_text.find(k) != std::string_view::npos) ++b;
    }
    float score = best_similarity(p, file_vector) + 0.05f * static_cast<float>(std::min<std::size_t>(a, 3)) +
                  0.02f * static_cast<float>(std::min<std::size_t>(b, 3));
    scores.push_back({p.id, p.name, score, a >= 1 || b >= 2});
  }
  return scores;
}

CustomDecision decide_custom_category(const std::vector<CategoryScore>& ranked) {
  CustomDecision d;
  if (ranked.empty()) return d;
  const float c = ranking_confidence(ranked);
  const CategoryScore* hit = nullptr;
  for (const auto& s : ranked)
    if (s.keyword_hit && (!hit || s.score >= hit->score)) hit = &s;
  if (hit) return {hit->id, hit->name, std::max(c, 0.85f), DecisionKind::Keyword};
  const auto& first = ranked.front();
  if (ranked.size() == 1) return {first.id, first.name, 1.0f, DecisionKind::Semantic};
  const float s0 = first.score;
  const bool clear = s0 - ranked[1].score >= 0.1f && s0 >= 0.38f;
  if (s0 >= 0.6f) return {first.id, first.name, clear ? std::max(c, 0.72f) : c, DecisionKind::Semantic};
  if (clear) return {first.id, first.name, std::max(c, 0.72f), DecisionKind::BestRelative};
  return {{}, {}, c, DecisionKind::TooLow};
}

std::pair<std::string, ClassifyItem> custom_item(const std::string& path, const std::string& name,
                                                 const CustomDecision& d) {
  const std::string m = match_text(d.confidence);
  ClassifyItem item;
  item.file_path = path;
  item.file_name = name;
  item.confidence = d.confidence;
  std::string key = d.name;
  item.category_id = d.id;
  switch (d.kind) {
    case DecisionKind::Keyword: item.reason = "Keyword match (" + m + ")"; break;
    case DecisionKind::Semantic: item.reason = "Semantic match (" + m + ")"; break;
    case DecisionKind::BestRelative: item.reason = "Best relative match (" + m + ", please confirm)"; break;
    case DecisionKind::TooLow:
      key = kPendingName;
      item.category_id = kPendingId;
      item.reason = "Match with custom category too low (" + m + "), moved to uncategorized";
      break;
  }
  item.category = key;
  item.tag = key;
  item.target_folder = parent_dir_string(path) + "/" + key;
  return {std::move(key), std::move(item)};
}

std::map<std::string, std::string> custom_category_ids(const std::map<std::string, std::vector<ClassifyItem>>& categories,
                                                       const std::vector<CategoryPrototype>& prototypes) {
  std::map<std::string, std::string> ids;
  for (const auto& [key, items] : categories) {
    auto it = std::find_if(prototypes.begin(), prototypes.end(), [&](const auto& p) { return p.name == key; });
    ids[key] = it == prototypes.end() ? kPendingId : it->id;
  }
  return ids;
}

core::Result<ClassifyPlan> classify_by_scheme(const std::vector<ListedFile>& files, std::string_view scheme_text,
                                              const std::shared_ptr<index::TextEmbedder>& embedder,
                                              const std::shared_ptr<index::VectorIndex>& index,
                                              const ClassifyProgressFn& progress) {
  const auto categories = parse_scheme_text(scheme_text);
  if (categories.empty())
    return std::unexpected(
        core::AppErrorKind::other("Classify scheme is empty. Please describe how you want to organize files first"));
  if (!embedder)
    return std::unexpected(core::AppErrorKind::other("Failed to encode category prototypes: no embedding model"));
  auto [texts, sources] = build_scheme_prototype_texts(categories);
  std::vector<std::vector<float>> vectors;
  for (const auto& t : texts) {
    auto v = embedder->embed_query(t);
    if (!v) return std::unexpected(core::AppErrorKind::other("Failed to encode category prototypes: " + v.error().message));
    vectors.push_back(std::move(*v));
  }
  const auto prototypes = build_category_prototypes(sources, vectors);

  ClassifyPlan plan;
  std::vector<SemanticQueueEntry> queue;
  for (const auto& f : files) {
    if (auto reason = path_protection_reason(f.path))
      plan.protected_items.push_back(protected_item(f.path, f.name, *reason));
    else
      queue.push_back({f.path, f.name});
  }

  std::vector<float> confidences;
  run_semantic_queue(queue, EmbedSource{embedder, index}, &progress,
                     [&](std::size_t pos, const std::string& text, const std::vector<float>* v) {
                       const auto& e = queue[pos];
                       if (!v) {
                         plan.unclassified.push_back(encoding_failed_item(e.path, e.name));
                         return;
                       }
                       auto scores = score_custom_categories(prototypes, *v, core::lower_utf8(e.name),
                                                             core::lower_utf8(text));
                       rank_scores(scores);
                       auto [key, item] = custom_item(e.path, e.name, decide_custom_category(scores));
                       confidences.push_back(item.confidence);
                       plan.categories[key].push_back(std::move(item));
                     });

  plan.category_ids = custom_category_ids(plan.categories, prototypes);
  plan.total_files = files.size();
  plan.confidence_avg = mean_confidence(confidences);
  return plan;
}

}  // namespace qv::organize
