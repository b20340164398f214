#pragma once
// Scoring one file against the user's scheme categories and choosing its folder.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "organize/plan.hpp"
#include "organize/semantic.hpp"

namespace qv::organize {

enum class DecisionKind { Keyword, Semantic, BestRelative, TooLow };

struct CustomDecision {
  std::string id;  // empty for TooLow
  std::string name;
  float confidence = 0;
  DecisionKind kind = DecisionKind::TooLow;
};

// Cosine plus 0.05 per keyword in the name and 0.02 per keyword in the text (three of each at
// most); a keyword hit is one in the name or two in the text.
std::vector<CategoryScore> score_custom_categories(const std::vector<CategoryPrototype>& prototypes,
                                                   const std::vector<float>& file_vector, std::string_view lower_name,
                                                   std::string_view lower_text);

// Takes ranked scores: keyword hits first, then a lone category, a high or clearly leading
// score, else the fallback folder.
CustomDecision decide_custom_category(const std::vector<CategoryScore>& ranked);

// The plan key and the item of one decided file.
std::pair<std::string, ClassifyItem> custom_item(const std::string& path, const std::string& name,
                                                 const CustomDecision& d);

std::map<std::string, std::string> custom_category_ids(const std::map<std::string, std::vector<ClassifyItem>>& categories,
                                                       const std::vector<CategoryPrototype>& prototypes);

}  // namespace qv::organize
