/*
 * Covers sorting by meaning, from a file's text to the category it lands in. Text comes from the
 * index or the file, vectors come from an embedder or from storage, and scores combine vector
 * similarity with keyword bonuses. Built-in categories are ranked by that score, while custom ones
 * go through a further decision that also picks the wording and confidence shown to the user.
 * Hand-made unit vectors and fake embedders keep the expected numbers exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/utf8.hpp"

#include "doc_fixtures.hpp"
#include "index/index_fixture.hpp"
#include "organize/scheme_score.hpp"
#include "organize/semantic.hpp"
#include "support/test_support.hpp"

namespace {

using namespace qv::organize;
using qv::test::WordEmbedder;

// Two different axes have similarity 0 and the same axis 1, so a score can be worked out by hand.
// The index must be below n.
std::vector<float> unit(std::size_t i, std::size_t n = 4) {
  std::vector<float> v(n, 0.0f);
  v[i] = 1.0f;
  return v;
}

TEST(BuiltinScoring, KeywordBonusSimilarityAndRanking) {
  // The two categories point along different axes, and the second also holds an all-zero vector,
  // whose length of 0 must not end up as a divisor.
  CategoryPrototype finance{"finance", "财务报销", {unit(0)}, {"发票", "报销", "预算", "差旅", "API"}};
  CategoryPrototype other{"tech", "技术文档", {unit(1), {0, 0, 0, 0}}, {"api"}};
  const std::vector<float> zero(4, 0.0f);
  struct Case {
    std::string name;
    std::vector<float> vec;
    float finance, tech;
  };
  // A zero file vector leaves just the bonus, 0.03 for each distinct keyword found in the name:
  // four hits would be 0.12 but stop at 0.09. The last row is 1 divided by the square root of 2,
  // about 0.7071, against either axis.
  const std::vector<Case> cases = {
      {"发票报销预算差旅.xlsx", zero, 0.09f, 0.0f},   // four hits, bonus capped at three
      {"发票发票.pdf", zero, 0.03f, 0.0f},             // a keyword counts once
      {"api-spec.md", zero, 0.0f, 0.03f},              // "API" keeps its case and never hits
      {"x", unit(0), 1.0f, 0.0f},                      // a zero prototype vector gives 0, not an error
      {"x", {1.0f, 1.0f}, 0.70710677f, 0.70710677f},   // shorter file vector: its own length
  };
  for (const auto& c : cases) {
    auto s = score_builtin_categories({finance, other}, c.vec, c.name);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(s[0].score, c.finance, 1e-6) << c.name;
    EXPECT_NEAR(s[1].score, c.tech, 1e-6) << c.name;
  }
  // "a" and "c" tie at 0.5 and must keep their relative order after "b" moves to the front.
  std::vector<CategoryScore> tied = {{"a", "A", 0.5f}, {"b", "B", 0.7f}, {"c", "C", 0.5f}};
  rank_scores(tied);
  EXPECT_EQ(tied[0].id, "b");
  EXPECT_EQ(tied[1].id, "a");
  EXPECT_EQ(tied[2].id, "c");
  EXPECT_EQ(match_text(0.87f), "Match 87%");
  EXPECT_EQ(match_text(1.0f), "Match 100%");
  // 0.125 is exact in binary, so this really is a tie and not a value slightly below the half.
  EXPECT_EQ(match_text(0.125f), "Match 12%");  // 12.5 rounds to even
}

class CountingEmbedder : public qv::index::TextEmbedder {
 public:
  // Number of vectors held back from each reply. It must not exceed the number of texts, since the
  // subtraction is unsigned and would wrap.
  int drop = 0;
  qv::core::Result<std::vector<float>> embed_query(std::string_view) override { return unit(0); }
  qv::core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>& t) override {
    // The call still reports success, so the shortfall can be noticed just by comparing counts.
    return std::vector<std::vector<float>>(t.size() - drop, unit(0));
  }
};

TEST(BuiltinPrototypes, SeventyFiveTextsInOneCallOrNothing) {
  const auto table = builtin_category_table();
  WordEmbedder e;
  auto protos = build_builtin_prototypes(table, e);
  ASSERT_EQ(protos.size(), 25u);
  // 25 categories with three texts each make 75, and the single entry shows they went out in one
  // call.
  EXPECT_EQ(e.passage_calls, (std::vector<std::size_t>{75}));
  EXPECT_EQ(protos.front().id, "finance");
  EXPECT_EQ(protos.back().id, "pending");
  // Index 74 is the third text of the last category, which joins its name and its keyword string.
  EXPECT_EQ(e.passages_seen[74], "待分类 " + table.groups.back().categories.back().keywords);
  for (const auto& p : protos) EXPECT_EQ(p.vectors.size(), 3u);
  EXPECT_EQ(protos.front().keywords.front(), "发票");
  EXPECT_EQ(protos.front().vectors[0], WordEmbedder::vec("财务报销"));

  CountingEmbedder short_by_one;
  short_by_one.drop = 1;
  // Capturing has to start before the call that writes the message, and GetCapturedStderr below
  // ends it.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(build_builtin_prototypes(table, short_by_one).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Category prototype count mismatch: expected 75 actual 74"),
            std::string::npos);
  // Here the embedder itself fails, and the result is an empty list again, not a partial one.
  e.fail_passages_after = 0;
  EXPECT_TRUE(build_builtin_prototypes(table, e).empty());
}

TEST(VectorLookup, StoredVectorsByExactPath) {
  std::vector<SemanticQueueEntry> batch = {{"/a", "a"}, {"/b", "b"}, {"/c", "c"}, {"/d", "d"}};
  EXPECT_EQ(batch_file_paths(batch), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  // The result runs parallel to the batch, with an empty slot where no vector is stored, so
  // positions can be used to index back into the batch.
  auto none = lookup_file_vectors(batch, {});
  EXPECT_EQ(missing_vector_positions(none), (std::vector<std::size_t>{0, 1, 2, 3}));
  // "/B" does not satisfy "/b", so positions 1 and 3 stay missing.
  auto some = lookup_file_vectors(batch, {{"/a", unit(0)}, {"/c", unit(1)}, {"/B", unit(2)}});
  EXPECT_EQ(missing_vector_positions(some), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(*some[2], unit(1));
  auto failed = encoding_failed_item("/p/x", "x");
  EXPECT_EQ(failed.reason, "File encoding failed");
  EXPECT_FALSE(failed.is_protected);
  EXPECT_EQ(failed.confidence, 0.0f);
}

TEST(ClassificationText, SourcesInOrderAndLimits) {
  qv::test::IndexFixture fx(false);
  qv::test::TempDir d;
  auto indexed = (d / "indexed.txt").string();
  // The file on disk differs from the stored chunk, which makes it visible which source was used.
  // The index wins when there is one; with a null index the file is read.
  qv::test::write_file(indexed, "changed since indexing");
  fx.put_chunk(indexed, 0, qv::index::encode_vector(unit(0, 384), false), "stored text");
  EXPECT_EQ(classification_text(indexed, fx.idx.get()), "stored text");
  EXPECT_EQ(classification_text(indexed, nullptr), "changed since indexing");

  // One-byte and three-byte characters alternate, so a limit counted in bytes would give a
  // different length. 1200 characters are 600 of each, or 2400 bytes, and the result must be an
  // unbroken prefix.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += (i % 2 ? "字" : "a");
  qv::test::write_file(d / "long.md", long_text);
  auto got = classification_text((d / "long.md").string(), fx.idx.get());
  EXPECT_EQ(qv::core::count_chars(got), 1200u);
  EXPECT_TRUE(long_text.starts_with(got));

  qv::test::write_file(d / "table.csv", "name,amount\ninvoice,12\n");
  EXPECT_EQ(classification_text((d / "table.csv").string(), nullptr), "name,amount\ninvoice,12\n");

  {  // over the 20 MiB gate: never opened
    std::ofstream big(d / "big.txt");
    big << "x";
    // Closing first writes the buffered byte out, so that nothing is written after the size is
    // changed.
    big.close();
    std::filesystem::resize_file(d / "big.txt", 25ull << 20);
  }
  EXPECT_EQ(classification_text((d / "big.txt").string(), nullptr), "");
  EXPECT_EQ(classification_text((d / "missing.txt").string(), nullptr), "");
  qv::test::write_file(d / "memo.docx", qv::fixtures::make_docx({"quarterly budget"}));
  EXPECT_EQ(classification_text((d / "memo.docx").string(), nullptr), "quarterly budget\n");
  // A PDF contributes its metadata, not its page text. The page count appears beside a title, but
  // the untitled file below gives nothing although it also has three pages.
  qv::test::write_file(d / "titled.pdf", qv::fixtures::make_pdf({{{"Title", "(Annual Report)"}}, true, true, 3}));
  EXPECT_EQ(classification_text((d / "titled.pdf").string(), nullptr), "Title: Annual Report\nPages: 3");
  qv::test::write_file(d / "bare.pdf", qv::fixtures::make_pdf({{}, true, true, 3}));
  EXPECT_EQ(classification_text((d / "bare.pdf").string(), nullptr), "");
  // The upper-case extension still counts as PDF, so content that cannot be parsed gives an empty
  // text instead of being read as plain text.
  qv::test::write_file(d / "notes.PDF", "not a pdf at all");
  EXPECT_EQ(classification_text((d / "notes.PDF").string(), nullptr), "");
  EXPECT_TRUE(is_pdf_path("/x/a.PdF"));
  // A leading dot makes the whole name a hidden file without an extension, and an extension on a
  // folder says nothing about the file inside.
  EXPECT_FALSE(is_pdf_path("/x/.pdf"));
  EXPECT_FALSE(is_pdf_path("/x.pdf/a"));
}

TEST(ClassificationText, ExtractProgressAtFiftiesAndTheLast) {
  // A total that is itself a multiple of 50 must be reported once, not once for each rule; a total
  // of 7 is reported just at its end.
  for (auto [total, want] : std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {120, {50, 100, 120}}, {50, {50}}, {7, {7}}}) {
    std::mutex mu;
    std::vector<std::uint64_t> seen;
    ClassifyProgressFn fn = [&](std::uint64_t n, std::uint64_t t, std::string_view phase) {
      std::lock_guard lock(mu);
      EXPECT_EQ(t, total);
      EXPECT_EQ(phase, "extract");
      seen.push_back(n);
    };
    ExtractContext ctx;
    ctx.total = total;
    ctx.progress = &fn;
    // The file does not exist, so what is left is the name and the space that separates it from
    // the text.
    for (std::uint64_t i = 0; i < total; ++i) EXPECT_EQ(extract_classification_text({"/nowhere/f", "f"}, ctx), "f ");
    EXPECT_EQ(seen, want);
  }
  // Without a callback nothing is reported, but the counter must still advance.
  ExtractContext quiet;
  quiet.total = 3;
  extract_classification_text({"/nowhere/f", "f"}, quiet);
  EXPECT_EQ(quiet.processed.load(), 1u);
}

// Ranked scores with no keyword hits unless given.
std::vector<CategoryScore> ranked(std::vector<float> s, std::vector<bool> hits = {}) {
  std::vector<CategoryScore> out;
  // Id and name carry the input position, so the table can name the expected winner after ranking
  // has reordered the entries. Missing hit flags count as false.
  for (std::size_t i = 0; i < s.size(); ++i)
    out.push_back({"custom:" + std::to_string(i), "C" + std::to_string(i), s[i], i < hits.size() && hits[i]});
  rank_scores(out);
  return out;
}

TEST(SchemeDecision, Table) {
  struct Case {
    std::vector<float> scores;
    std::vector<bool> hits;
    DecisionKind kind;
    std::string name;
    float confidence;
    std::string reason;
  };
  // Confidence follows the lead over the rivals: 0.62 to 0.50 and 0.45 to 0.33 both give 0.879,
  // and four rivals at that distance lower it to 0.72. The top score itself still matters, as 0.37
  // is too low even at 99%. A lone category is accepted whatever its score. A keyword hit beats
  // higher scores without one, and of two equal hits the later wins.
  const std::vector<Case> cases = {
      {{0.1f}, {}, DecisionKind::Semantic, "C0", 1.0f, "Semantic match (Match 100%)"},
      {{0.62f, 0.60f}, {}, DecisionKind::Semantic, "C0", 0.426f, "Semantic match (Match 43%)"},
      {{0.62f, 0.50f}, {}, DecisionKind::Semantic, "C0", 0.879f, "Semantic match (Match 88%)"},
      {{0.45f, 0.33f}, {}, DecisionKind::BestRelative, "C0", 0.879f, "Best relative match (Match 88%, please confirm)"},
      {{0.50f, 0.38f, 0.38f, 0.38f, 0.38f}, {}, DecisionKind::BestRelative, "C0", 0.72f,
       "Best relative match (Match 72%, please confirm)"},
      {{0.45f, 0.40f}, {}, DecisionKind::TooLow, "待分类", 0.644f,
       "Match with custom category too low (Match 64%), moved to uncategorized"},
      {{0.37f, 0.10f}, {}, DecisionKind::TooLow, "待分类", 0.989f,
       "Match with custom category too low (Match 99%), moved to uncategorized"},
      {{0.5f, 0.4f}, {}, DecisionKind::TooLow, "待分类", 0.0f, ""},
      {{0.7f, 0.6f, 0.3f}, {false, false, true}, DecisionKind::Keyword, "C2", 0.85f, "Keyword match (Match 85%)"},
      {{0.3f, 0.3f}, {true, true}, DecisionKind::Keyword, "C1", 0.85f, ""},
  };
  for (const auto& c : cases) {
    auto d = decide_custom_category(ranked(c.scores, c.hits));
    auto [key, item] = custom_item("/home/u/f.txt", "f.txt", d);
    EXPECT_EQ(d.kind, c.kind) << c.scores[0];
    EXPECT_EQ(key, c.name);
    EXPECT_EQ(item.category, c.name);
    EXPECT_EQ(item.target_folder, "/home/u/" + c.name);
    // A confidence of 0 or an empty reason in the table means that the row does not check that
    // value.
    if (c.confidence > 0) {
      EXPECT_NEAR(item.confidence, c.confidence, 0.001f) << c.scores[0];
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(item.reason, c.reason);
    }
    // The digit in the name is the position in the id, so "C2" belongs to "custom:2"; files that
    // fit nowhere get the fixed id "pending".
    EXPECT_EQ(item.category_id, d.kind == DecisionKind::TooLow ? "pending" : "custom:" + c.name.substr(1));
  }
  // A path without a folder part leaves an empty parent, so the target is just a slash and the
  // category.
  EXPECT_EQ(custom_item("bare.txt", "bare.txt", decide_custom_category(ranked({0.9f}))).second.target_folder, "/C0");
}

TEST(SchemeScoring, KeywordsInNameAndText) {
  CategoryPrototype photos{"custom:0", "Photos", {unit(0)}, {"holiday", "beach", "Photos"}};
  struct Case {
    std::string name, text;
    float bonus;
    bool hit;
  };
  // The text starts with the file name, as the extraction step builds it. A word in the text adds
  // 0.02 and one in the name 0.05, so "beach.txt" gets 0.07. A hit needs one keyword in the name
  // or two in the text.
  const std::vector<Case> cases = {
      {"photos_2020.jpg", "photos_2020.jpg ", 0.0f, false},           // "Photos" keeps its capital
      {"x.txt", "x.txt about the beach", 0.02f, false},                // one in the text only
      {"x.txt", "x.txt holiday at the beach", 0.04f, true},            // two in the text
      {"beach.txt", "beach.txt ", 0.07f, true},                        // name counts in both
  };
  for (const auto& c : cases) {
    auto s = score_custom_categories({photos}, std::vector<float>(4, 0.0f), c.name, c.text);
    EXPECT_NEAR(s[0].score, c.bonus, 1e-6) << c.text;
    EXPECT_EQ(s[0].keyword_hit, c.hit) << c.text;
  }
}

}  // namespace
