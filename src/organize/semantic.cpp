/*
 * Turns categories and files into vectors and measures how well they match. The prototype builders
 * give a category several vectors, and scoring takes the closest of them plus a small bonus for
 * keywords in the file name; rank_scores must then run before ranking_confidence, which reads the
 * first entries as the best. On the file side, run_semantic_queue extracts short texts in
 * parallel, then goes through the queue in batches on the calling thread, prefers stored vectors
 * to new ones and hands each result to the caller's callback, which does the scoring. Results are
 * matched to categories and files by position alone, so the parallel lists must keep their order
 * and length.
 */
#include "organize/semantic.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/lifetime.hpp"
#include "index/index_maintenance.hpp"
#include "text/doc_kind.hpp"
#include "text/pdf_meta.hpp"
#include "text/plain_text.hpp"
#include "core/utf8.hpp"
#include "text/zip_text.hpp"

namespace qv::organize {

// A source owns the vectors from its `first` up to the next source's `first`, and the last source
// owns the rest, so sources must come in ascending order of `first`. With firsts 0, 3, 5 and 7
// vectors the ranges are 0-2, 3-4 and 5-6. Both ends are clamped to the vector count; a source
// beyond it still yields a prototype, with no vectors.
std::vector<CategoryPrototype> build_category_prototypes(const std::vector<PrototypeSource>& sources,
                                                         const std::vector<std::vector<float>>& vectors) {
  std::vector<CategoryPrototype> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    std::size_t end = i + 1 < sources.size() ? sources[i + 1].first : vectors.size();
    end = std::min(end, vectors.size());
    CategoryPrototype p{s.id, s.name, {}, s.keywords};
    for (std::size_t k = std::min(s.first, end); k < end; ++k) p.vectors.push_back(vectors[k]);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<CategoryPrototype> build_builtin_prototypes(const CategoryTable& table, index::TextEmbedder& embedder) {
  std::vector<std::string> texts;
  std::vector<PrototypeSource> sources;
  for (const auto& g : table.groups)
    for (const auto& c : g.categories) {
      // `first` is the text count before this category's three texts are pushed, so the second
      // category starts at 3. Taking it after the pushes would shift the ranges.
      PrototypeSource src{c.id, c.name, {}, texts.size()};
      src.keywords = split_at_white_space(c.keywords);
      texts.push_back(c.name);
      texts.push_back(c.keywords);
      texts.push_back(c.name + " " + c.keywords);
      sources.push_back(std::move(src));
    }
  auto vectors = embedder.embed_passages(texts);
  if (!vectors) {
    std::fprintf(stderr, "Failed to batch-encode category prototypes: %s\n", vectors.error().message.c_str());
    return {};
  }
  // Ranges are cut purely by position, so a different count would give categories the wrong
  // vectors or none.
  if (vectors->size() != texts.size()) {
    std::fprintf(stderr, "Category prototype count mismatch: expected %zu actual %zu\n", texts.size(), vectors->size());
    return {};
  }
  return build_category_prototypes(sources, *vectors);
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  for (float x : a) na += x * x;
  for (float x : b) nb += x * x;
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  // An empty or all-zero vector ends here instead of dividing by zero. A NaN norm compares false,
  // passes on and makes the result NaN, which best_similarity discards.
  if (na < 1e-8f || nb < 1e-8f) return 0.0f;
  return dot / (na * nb);
}

float best_similarity(const CategoryPrototype& p, const std::vector<float>& file_vector) {
  // With no usable vector this lowest value is returned, and a keyword bonus is far too small to
  // change it, so such a category ranks last.
  float best = std::numeric_limits<float>::lowest();
  for (const auto& v : p.vectors) {
    float s = cosine(file_vector, v);
    if (s > best) best = s;  // NaN compares false and never wins
  }
  return best;
}

std::vector<CategoryScore> score_builtin_categories(const std::vector<CategoryPrototype>& prototypes,
                                                    const std::vector<float>& file_vector, std::string_view lower_name) {
  std::vector<CategoryScore> scores;
  scores.reserve(prototypes.size());
  for (const auto& p : prototypes) {
    std::size_t hits = 0;
    for (const auto& k : p.keywords)
      if (lower_name.find(k) != std::string_view::npos) ++hits;
    // A keyword counts once however often the name contains it, and matches inside longer words
    // too. A cosine of 0.70 becomes 0.76 with two hits and 0.79 with three or more.
    float score = best_similarity(p, file_vector) + 0.03f * static_cast<float>(std::min<std::size_t>(hits, 3));
    scores.push_back({p.id, p.name, score, false});
  }
  return scores;
}

void rank_scores(std::vector<CategoryScore>& scores) {
  std::stable_sort(scores.begin(), scores.end(),
                   [](const CategoryScore& a, const CategoryScore& b) { return a.score > b.score; });
}

// Multiplies the best score's softmax share among the first eight by a logistic factor for its
// lead over the second. Scores 0.80 and 0.74 give a share of 1 / (1 + e^-1) = 0.73 and a factor of
// 1 / (1 + e^-3) = 0.95, so about 0.70. Two equal scores give 0.5 * 0.5 = 0.25, and a single one
// gives 1.
float ranking_confidence(const std::vector<CategoryScore>& ranked) {
  if (ranked.empty()) return 0.0f;
  const float s0 = ranked[0].score;
  const std::size_t k = std::min<std::size_t>(ranked.size(), 8);
  float z = 0;
  // Subtracting the best score keeps the exponents at or below zero in a ranked list, so exp
  // cannot overflow and the first term is 1.
  for (std::size_t i = 0; i < k; ++i) z += std::exp((ranked[i].score - s0) / 0.06f);
  float m = 1.0f;
  if (ranked.size() > 1) m = 1.0f / (1.0f + std::exp(-std::max(s0 - ranked[1].score, 0.0f) / 0.02f));
  return std::clamp(m * (1.0f / z), 0.0f, 1.0f);
}

std::string match_text(float confidence) {
  // nearbyint rounds an exact half to the even neighbour in the default rounding mode.
  return fmt::format("Match {}%", static_cast<long long>(std::nearbyint(confidence * 100.0f)));
}

std::vector<std::string> batch_file_paths(const std::vector<SemanticQueueEntry>& batch) {
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  for (const auto& e : batch) paths.push_back(e.path);
  return paths;
}

std::vector<std::optional<std::vector<float>>> lookup_file_vectors(
    const std::vector<SemanticQueueEntry>& batch, const std::unordered_map<std::string, std::vector<float>>& stored) {
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(batch.size());
  for (const auto& e : batch) {
    auto it = stored.find(e.path);
    out.push_back(it == stored.end() ? std::nullopt : std::optional(it->second));
  }
  return out;
}

// Positions count within the batch, in ascending order; run_semantic_queue uses them to put the
// j-th new vector back in its place.
std::vector<std::size_t> missing_vector_positions(const std::vector<std::optional<std::vector<float>>>& looked_up) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < looked_up.size(); ++i)
    if (!looked_up[i]) out.push_back(i);
  return out;
}

ClassifyItem encoding_failed_item(std::string file_path, std::string file_name) {
  ClassifyItem item;
  item.file_path = std::move(file_path);
  item.file_name = std::move(file_name);
  item.reason = "File encoding failed";
  return item;
}

bool is_pdf_path(std::string_view path) {
  auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so a file named just ".pdf" is no PDF
  // here.
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext.size() == 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(ext[1])) == 'd' && std::tolower(static_cast<unsigned char>(ext[2])) == 'f';
}

std::string classification_text(const std::string& path, index::VectorIndex* idx) {
  if (idx)
    if (auto stored = index::load_chunk_texts(*idx, path, kClassifyTextChars)) return std::move(*stored);

  const bool pdf = is_pdf_path(path);
  struct stat st {};
  // When stat fails the size counts as 0, so extraction is still tried.
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // 50 MiB for a PDF, 20 MiB for other files.
  const std::uint64_t limit = pdf ? 52'428'800 : 20'971'520;
  if (size <= limit) {
    std::optional<std::string> content;
    // text_source reads csv as plain text although its kind is a spreadsheet.
    switch (text::text_source(path)) {
      case text::TextSource::Plain: content = text::read_plain_text(path); break;
      case text::TextSource::ZipXml: content = text::extract_zip_xml_text(path, text::document_kind(path)); break;
      case text::TextSource::None: break;
    }
    // Content that was read but is empty also returns here, without trying the PDF metadata.
    if (content) return std::string(core::first_chars(core::to_valid_utf8(*content), kClassifyTextChars));
  }
  // Also reached by a PDF over the size limit, whose content was never read.
  if (pdf)
    if (auto meta = text::read_pdf_meta(path))
      if (auto t = text::pdf_meta_text(*meta))
        return std::string(core::first_chars(core::to_valid_utf8(*t), kClassifyTextChars));
  return {};
}

std::string extract_classification_text(const SemanticQueueEntry& entry, ExtractContext& ctx) {
  std::string result = entry.name + " " + classification_text(entry.path, ctx.index);
  // The atomic increment gives each call its own number, so exactly one call sees the total,
  // whichever thread finishes last. Progress may be called from several threads at once, and 100
  // may be reported before 50.
  const std::uint64_t n = ctx.processed.fetch_add(1) + 1;
  if ((n % 50 == 0 || n == ctx.total) && ctx.progress && *ctx.progress) (*ctx.progress)(n, ctx.total, "extract");
  return result;
}

void run_semantic_queue(const std::vector<SemanticQueueEntry>& queue, const EmbedSource& source,
                        const ClassifyProgressFn* progress, const PlaceFn& place) {
  const std::size_t total = queue.size();
  if (total == 0) return;
  // Sized up front so that each parallel iteration writes only its own slot and needs no lock.
  std::vector<std::string> texts(total);
  ExtractContext ctx;
  ctx.index = source.index.get();
  ctx.total = total;
  ctx.progress = progress;
  tbb::parallel_for(std::size_t{0}, total, [&](std::size_t i) { texts[i] = extract_classification_text(queue[i], ctx); });

  for (std::size_t start = 0; start < total; start += kVectorBatch) {
    if (core::shutdown_requested()) break;  // nobody is left to take the plan
    const std::size_t end = std::min(start + kVectorBatch, total);
    // Reported before the batch is embedded: 150 files give 64, 128 and 150.
    if (progress && *progress) (*progress)(end, total, "encode");
    std::vector<SemanticQueueEntry> batch(queue.begin() + static_cast<std::ptrdiff_t>(start),
                                          queue.begin() + static_cast<std::ptrdiff_t>(end));
    std::unordered_map<std::string, std::vector<float>> stored;
    if (source.index) stored = index::load_file_vectors(*source.index, batch_file_paths(batch));
    auto vectors = lookup_file_vectors(batch, stored);
    auto missing = missing_vector_positions(vectors);
    if (!missing.empty() && source.embedder) {
      std::vector<std::string> to_embed;
      for (auto p : missing) to_embed.push_back(texts[start + p]);
      // A failed or miscounted batch leaves its files without a vector; they are reported as items.
      if (auto fresh = source.embedder->embed_passages(to_embed); fresh && fresh->size() == missing.size())
        for (std::size_t j = 0; j < missing.size(); ++j) vectors[missing[j]] = std::move((*fresh)[j]);
    }
    // The vector passed on belongs to this batch and is destroyed before the next one, so `place`
    // must copy whatever it keeps.
    for (std::size_t p = 0; p < batch.size(); ++p)
      place(start + p, texts[start + p], vectors[p] ? &*vectors[p] : nullptr);
  }
}

}  // namespace qv::organize
