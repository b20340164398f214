/*
 * Sorts listed files into a plan of category folders. A file is first tested for protection, then
 * matched by name and kind, and only a file without a confident match waits in a queue to be
 * scored with the embedding model. PlanBuilder collects the results of these routes, and short
 * lists are then folded to one folder level. Ids and totals are filled in last, because folding
 * changes the folder keys.
 */
#include <cmath>

#include "index/vector_store.hpp"
#include "organize/categories.hpp"
#include "organize/classify.hpp"
#include "organize/protection.hpp"
#include "organize/semantic.hpp"
#include "core/text_case.hpp"

namespace qv::organize {

namespace {

// Compared with the length of the whole input, protected files included: 49 files are folded, 50
// keep two levels.
constexpr std::size_t kFoldBelow = 50;

// Holds the table by reference, so the table must outlive the builder. Only filed items add a
// confidence; protected and unclassified files do not affect the average.
struct PlanBuilder {
  const CategoryTable& table;
  ClassifyPlan plan;
  std::vector<float> confidences;

  void file(const ListedFile& f, const std::string& key, std::string id, std::string tag, std::string reason,
            float confidence) {
    ClassifyItem item;
    item.file_path = f.path;
    item.file_name = f.name;
    item.category = key;
    item.category_id = std::move(id);
    item.tag = std::move(tag);
    item.target_folder = parent_dir_string(f.path) + "/" + key;
    item.confidence = confidence;
    item.reason = std::move(reason);
    plan.categories[key].push_back(std::move(item));
    confidences.push_back(confidence);
  }

  // A category named by a rule or by the list kind.
  void file_by_name(const ListedFile& f, const std::string& name, std::string reason, float confidence) {
    // For example, "财务报销" gives the key "工作办公/财务报销" and the id "finance", while the tag keeps the
    // bare name.
    std::string key = category_folder_for_name(table.groups, name);
    std::string id = category_id_for_folder(table.groups, key);
    file(f, key, std::move(id), name, std::move(reason), confidence);
  }

  void file_by_score(const ListedFile& f, std::vector<CategoryScore> scores) {
    rank_scores(scores);
    // This confidence is what the plan and the reason text show; the thresholds below test the
    // best raw score instead. front() needs at least one score.
    const float c = ranking_confidence(scores);
    const std::string m = match_text(c);
    const auto& best = scores.front();
    // With the table's limits of 0.45 and 0.65, a score of 0.44 goes to pending, 0.50 is filed but
    // marked for confirmation, and 0.65 is filed as certain.
    if (best.score < table.low_threshold) {
      file(f, kPendingName, kPendingId, kPendingName, "Match too low (" + m + "), moved to uncategorized", c);
      return;
    }
    std::string key = group_name_of_category(table.groups, best.id).value_or("其他") + "/" + best.name;
    std::string reason = best.score >= table.high_threshold ? "Semantic classification (" + m + ")"
                                                            : "Low confidence (" + m + ", please confirm)";
    file(f, key, best.id, best.name, std::move(reason), c);
  }

  // Short lists read better as one folder per group than as two levels of mostly single files.
  void fold_into_groups() {
    std::map<std::string, std::vector<ClassifyItem>> folded;
    for (auto& [key, items] : plan.categories) {
      // A key that matches no group or category stays pending. "工作办公/财务报销" is cut to its head
      // "工作办公"; a bare category name is looked up in the second search.
      std::string target = kPendingName;
      if (key != kPendingName) {
        std::string head = key.substr(0, key.find('/'));
        bool done = false;
        for (const auto& g : table.groups)
          if (g.name == head) target = g.name, done = true;
        if (!done)
          for (const auto& g : table.groups)
            for (const auto& c : g.categories)
              if (!done && c.name == key) target = g.name, done = true;
      }
      const std::string id = category_id_for_folder(table.groups, target);
      auto& list = folded[target];
      for (auto& item : items) {
        // Everything derived from the folder is rewritten together, while the item keeps its
        // confidence and reason.
        item.category = target;
        item.category_id = id;
        item.tag = target;
        item.target_folder = parent_dir_string(item.file_path) + "/" + target;
        list.push_back(std::move(item));
      }
    }
    plan.categories = std::move(folded);
  }
};

}  // namespace

ClassifyPlan classify_files(const std::vector<ListedFile>& files, std::string_view strategy,
                            const std::shared_ptr<index::VectorIndex>& index, const ClassifyProgressFn& progress) {
  if (files.empty()) return {};
  const CategoryTable table = builtin_category_table();
  if (strategy == "by-time") return classify_by_time(files);

  std::vector<CategoryPrototype> prototypes;
  // An empty prototype list is the sign, from here on, that no model can be used.
  if (index && index->embedder) prototypes = build_builtin_prototypes(table, *index->embedder);

  PlanBuilder b{table, {}, {}};
  std::vector<SemanticQueueEntry> queue;
  // Runs parallel to queue, so a queue position finds its file. The pointers refer into files,
  // which outlives this call.
  std::vector<const ListedFile*> queued;
  for (const auto& f : files) {
    if (auto reason = path_protection_reason(f.path)) {
      b.plan.protected_items.push_back(protected_item(f.path, f.name, *reason));
      continue;
    }
    auto g = guess_category_by_rules(f.name, f.kind);
    // A rule guess at 0.65 or more skips the model. An unmatched ".zip" name, guessed at 0.5, is
    // queued when there are prototypes.
    if (g && g->confidence >= table.high_threshold) {
      b.file_by_name(f, g->category_name, g->reason, g->confidence);
    } else if (!prototypes.empty()) {
      queue.push_back({f.path, f.name});
      queued.push_back(&f);
    } else if (g) {
      b.file_by_name(f, g->category_name, g->reason + " (model not loaded)", g->confidence);
    } else {
      const char* t = f.kind == "text"                                              ? "个人随笔"
                      : (f.kind == "image" || f.kind == "video" || f.kind == "audio") ? "图片媒体"
                                                                                      : kPendingName;
      b.file_by_name(f, t, "Type inference (model not loaded)", 0.5f);
    }
  }

  const EmbedSource source{index ? index->embedder : nullptr, index};
  run_semantic_queue(queue, source, &progress, [&](std::size_t pos, const std::string&, const std::vector<float>* v) {
    const ListedFile& f = *queued[pos];
    // No vector means the text could not be encoded, so the file is listed as unclassified and
    // gets no folder.
    if (!v) {
      b.plan.unclassified.push_back(encoding_failed_item(f.path, f.name));
      return;
    }
    b.file_by_score(f, score_builtin_categories(prototypes, *v, core::lower_utf8(f.name)));
  });

  if (files.size() < kFoldBelow) b.fold_into_groups();
  for (const auto& [key, items] : b.plan.categories) b.plan.category_ids[key] = category_id_for_folder(table.groups, key);
  b.plan.total_files = files.size();
  b.plan.confidence_avg = mean_confidence(b.confidences);
  // A member is not moved implicitly on return; without std::move the whole plan would be copied.
  return std::move(b.plan);
}

}  // namespace qv::organize
