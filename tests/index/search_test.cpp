#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <functional>
#include <random>

#include "core/text_case.hpp"
#include "index/index_search.hpp"
#include "index/index_write.hpp"
#include "core/utf8.hpp"
#include "index/testing.hpp"
#include "index/vector_scan.hpp"
#include "core/file_entry.hpp"
#include "text/keywords.hpp"
#include "index_fixture.hpp"
#include "support/plain_keyword_list.hpp"

using namespace qv;
using namespace qv::test;

namespace {

// A unit vector whose similarity with the query embedding of `query` is `sim`.
std::vector<float> at_similarity(std::string_view query, float sim) {
  auto q = WordEmbedder::vec(query);
  std::size_t free = 0;
  while (q[free] != 0.0f) ++free;
  std::vector<float> v(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) v[i] = sim * q[i];
  v[free] = std::sqrt(std::max(0.0f, 1.0f - sim * sim));
  return v;
}

void put(IndexFixture& f, const std::string& path, int idx, const std::vector<float>& v, const std::string& text) {
  f.put_chunk(path, idx, index::encode_vector(v, f.idx->use_int8), text);
}

std::vector<std::string> paths_of(const std::vector<index::ListHit>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.file_path);
  return out;
}

std::vector<std::string> paths_of(const std::vector<index::SearchHit>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.file_path);
  return out;
}

const std::vector<float> kNone(index::VECTOR_DIM, 0.0f);

const char* kKeywordWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

// Two to `most` + 1 words of kKeywordWords.
std::string random_words(std::mt19937& rng, int most) {
  std::string text;
  const int n = 2 + static_cast<int>(rng() % static_cast<unsigned>(most));
  for (int k = 0; k < n; ++k) text += std::string(kKeywordWords[rng() % 6]) + " ";
  return text;
}

// Stores `rows` chunks of index 0 in one transaction, the r-th at path_of(r) holding text_of(r).
void put_rows(IndexFixture& f, int rows, const std::function<std::string(int)>& path_of,
              const std::function<std::string(int)>& text_of) {
  std::lock_guard lock(f.idx->conn.mu);
  auto& db = f.idx->conn.value;
  ASSERT_TRUE(db.exec("BEGIN").has_value());
  auto st = db.prepare(
      "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
      " indexed_at, chunk_text) VALUES (?1, 0, x'00', 'h', 1, 1, 1, ?2)");
  ASSERT_TRUE(st.has_value());
  for (int r = 0; r < rows; ++r) {
    st->bind(1, path_of(r));
    st->bind(2, text_of(r));
    ASSERT_EQ(st->step(), SQLITE_DONE);
    st->reset();
  }
  ASSERT_TRUE(db.exec("COMMIT").has_value());
}

// The keyword list of v is `want`: the same rows in the same order with the same score values.
void expect_keyword_list(index::VectorIndex& idx, const std::string& v, std::uint64_t limit, const index::HitList& want) {
  auto got = index::keyword_search(idx, v, limit);
  ASSERT_TRUE(got.has_value() && want.has_value()) << v;
  ASSERT_EQ(paths_of(*got), paths_of(*want)) << v << " limit " << limit;
  for (std::size_t i = 0; i < want->size(); ++i) EXPECT_EQ((*got)[i].score, (*want)[i].score) << v << " " << i;
}

}  // namespace

TEST(SemanticSearch, QueryVariants) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"budget 2024,\u9884\u7b97\uff1b\u62a5\u544a", {"budget 2024", "\u9884\u7b97", "\u62a5\u544a"}},
      {"a,b,c,d", {"a", "b", "c"}},
      {"Report,report", {"Report", "report"}},
      {"report , report", {"report"}},
      {" ,; ", {",;"}},
      {"", {""}},
      {"x|y\u3001z", {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(index::query_variants(c.query), c.want) << c.query;
}

TEST(KeywordSearch, ChoosesFullTextOrLike) {
  IndexFixture f;
  put(f, "/r/cjk.txt", 0, kNone, "\u4eca\u5e74\u7684\u9884\u7b97\u62a5\u544a");
  put(f, "/r/budget.txt", 0, kNone, "the quarterly budget of the north office");
  put(f, "/r/sale.txt", 0, kNone, "get 50 off today, AI inside");
  put(f, "/r/meta.pdf", -1, kNone, "annual title by author");

  struct Case {
    const char* variant;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"\u9884\u7b97", 10, {"/r/cjk.txt"}},               // two characters: LIKE
      {"\u9884\u7b97\u62a5", 10, {"/r/cjk.txt"}},         // trigram substring
      {"ai", 10, {"/r/sale.txt"}},                         // LIKE folds A to Z
      {"budget zebra", 10, {}},                            // 12 characters: one phrase, then LIKE
      {"budget zebras", 10, {"/r/budget.txt"}},            // 13 characters: keywords joined with OR
      {"50%_off", 10, {"/r/sale.txt"}},                    // pattern %50 off%
      {"%%", 2, {"/r/cjk.txt", "/r/budget.txt"}},          // matches every text row, up to the limit
      {"annual title", 10, {"/r/meta.pdf"}},               // full text sees the metadata row
      {"annual", 0, {}},
      {" \t ", 10, {}},
      {"say \"quarterly\" budget", 10, {"/r/budget.txt"}},
  };
  for (const auto& c : cases) {
    auto r = index::keyword_search(*f.idx, c.variant, c.limit);
    ASSERT_TRUE(r.has_value()) << c.variant << ": " << r.error();
    EXPECT_EQ(paths_of(*r), c.want) << c.variant;
  }
  // LIKE never returns the metadata row.
  auto like = index::like_search(*f.idx, "annual", 10);
  ASSERT_TRUE(like.has_value());
  EXPECT_TRUE(like->empty());
  auto fts = index::fts_search(*f.idx, "\"budget\"", 10);
  ASSERT_TRUE(fts.has_value());
  ASSERT_EQ(fts->size(), 1u);
  EXPECT_LT(fts->front().score, 0.0f);
  EXPECT_EQ(index::like_search(*f.idx, "budget", 10)->front().score, 1.0f);
}

TEST(KeywordSearch, BrokenFullTextFallsBackToLike) {
  IndexFixture f;
  put(f, "/r/a.txt", 0, kNone, "budget figures here and there");
  f.sql("DROP TRIGGER fts_ai");
  f.sql("DROP TRIGGER fts_ad");
  f.sql("DROP TRIGGER fts_au");
  f.sql("DROP TABLE file_chunks_fts");
  for (const char* v : {"budget", "budget figures here"}) {
    testing::internal::CaptureStderr();
    auto r = index::keyword_search(*f.idx, v, 10);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(paths_of(*r), std::vector<std::string>{"/r/a.txt"});
    EXPECT_NE(err.find(std::string(v).size() >= 13 ? "FTS keyword MATCH failed, falling back to LIKE: "
                                                   : "FTS MATCH failed, falling back to LIKE: "),
              std::string::npos)
        << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(index::keyword_search(*f.idx, "bu", 10).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // short variants never ask the full-text table
}

TEST(SemanticSearch, VectorListFloorAndWindow) {
  IndexFixture f(false);
  const char* q = "orbit";
  auto qv = WordEmbedder::vec(q);
  put(f, "/r/top.txt", 0, at_similarity(q, 0.80f), "x");
  put(f, "/r/in.txt", 0, at_similarity(q, 0.50f), "x");
  put(f, "/r/in.txt", 1, at_similarity(q, 0.56f), "x");  // the file's best chunk counts
  put(f, "/r/out.txt", 0, at_similarity(q, 0.549f), "x");
  put(f, "/r/low.txt", 0, at_similarity(q, 0.30f), "x");
  auto r = index::vector_list(*f.idx, qv, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"/r/top.txt", "/r/in.txt"}));
  EXPECT_NEAR((*r)[1].score, 0.56f, 1e-6);
  EXPECT_EQ(paths_of(*index::vector_list(*f.idx, qv, 1)), std::vector<std::string>{"/r/top.txt"});

  f.sql("DELETE FROM file_chunks WHERE file_path = '/r/top.txt'");
  put(f, "/r/mid.txt", 0, at_similarity(q, 0.60f), "x");
  put(f, "/r/floor.txt", 0, at_similarity(q, 0.44f), "x");
  // Best 0.60: the window reaches 0.35, but the floor still drops 0.44; the cache sees the change.
  EXPECT_EQ(paths_of(*index::vector_list(*f.idx, qv, 30)),
            (std::vector<std::string>{"/r/mid.txt", "/r/in.txt", "/r/out.txt"}));
}

TEST(SemanticSearch, NotANumberNeverRanksNorHidesAFile) {
  IndexFixture f(false);
  const char* q = "orbit";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> bad(index::VECTOR_DIM, nan);
  put(f, "/r/mixed.txt", 0, bad, "x");
  put(f, "/r/mixed.txt", 1, at_similarity(q, 0.7f), "x");
  put(f, "/r/nan.txt", 0, bad, "x");
  auto shorter = at_similarity(q, 0.9f);
  ASSERT_EQ(shorter.back(), 0.0f);
  shorter.pop_back();  // a vector one value short is scored over the values it has
  put(f, "/r/short.txt", 0, shorter, "x");
  auto r = index::semantic_search_root(*f.idx, q, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"/r/short.txt", "/r/mixed.txt"}));

  // A query embedding of NaN finds nothing by vector, and the sort stays well-defined.
  struct NanEmbedder : WordEmbedder {
    qv::core::Result<std::vector<float>> embed_query(std::string_view) override {
      return std::vector<float>(index::VECTOR_DIM, std::numeric_limits<float>::quiet_NaN());
    }
  };
  f.idx->embedder = std::make_shared<NanEmbedder>();
  r = index::semantic_search_root(*f.idx, q, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(SemanticSearch, FusionOrderAndBoost) {
  {
    IndexFixture f(false);
    // LIKE positions: b 0, c 1, a 2; vector position: a 0.
    put(f, "/r/b", 0, kNone, "zq");
    put(f, "/r/c", 0, kNone, "zq");
    put(f, "/r/a", 0, at_similarity("zq", 0.9f), "zq");
    auto r = index::semantic_search_root(*f.idx, "zq", 10);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(paths_of(*r), (std::vector<std::string>{"/r/a", "/r/b", "/r/c"}));
    EXPECT_FLOAT_EQ((*r)[0].score, 1.0f / 61 + 1.0f / 63);
    EXPECT_FLOAT_EQ((*r)[0].best_score, 1.0f);
    EXPECT_FLOAT_EQ((*r)[1].score, 1.0f / 61);
  }
  {
    IndexFixture f(false);
    put(f, "/r/x", 0, kNone, "zq");
    put(f, "/r/y", 0, kNone, "zq");
    put(f, "/r/y", 1, kNone, "zq");
    auto r = index::semantic_search_root(*f.idx, "zq", 10);
    ASSERT_EQ(paths_of(*r), (std::vector<std::string>{"/r/y", "/r/x"}));
    EXPECT_FLOAT_EQ((*r)[0].score, 1.0f / 62 + 1.0f / 63);
  }
  {
    // Equal fused scores: the LIKE hit (1.0), then the vector hit (0.9), then the full-text hit.
    IndexFixture f(false);
    put(f, "/r/r", 0, kNone, "zeta");
    put(f, "/r/q", 0, at_similarity("zq", 0.9f), "nothing");
    put(f, "/r/p", 0, kNone, "zq");
    auto r = index::semantic_search_root(*f.idx, "zq, zeta", 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"/r/p", "/r/q", "/r/r"}));
    EXPECT_EQ(paths_of(*index::semantic_search_root(*f.idx, "zq, zeta", 2)), (std::vector<std::string>{"/r/p", "/r/q"}));
    EXPECT_TRUE(index::semantic_search_root(*f.idx, "zq, zeta", 0)->empty());
  }
  {
    // One matching file per index, so each score is one hit at position 0 plus the boost.
    IndexFixture f(false);
    put(f, "/r/Budget_2024.xlsx", 0, kNone, "budget 2024 figures");
    auto r = index::semantic_search_root(*f.idx, "budget 2024", 10);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(paths_of(*r), std::vector<std::string>{"/r/Budget_2024.xlsx"});
    EXPECT_FLOAT_EQ((*r)[0].score, 1.0f / 61 + 0.016f);
    IndexFixture g(false);
    put(g, "/r/north_budget_2024.txt", 0, kNone, "nothing here");
    r = index::semantic_search_root(*g.idx, "budget 2024 north", 10);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(paths_of(*r), std::vector<std::string>{"/r/north_budget_2024.txt"});
    EXPECT_FLOAT_EQ((*r)[0].score, 1.0f / 61 + 0.02f);
  }
}

TEST(SemanticSearch, FailuresOfEveryList) {
  IndexFixture f;
  f.embedder->fail_queries = true;
  put(f, "/r/a.txt", 0, kNone, "alpha");
  // Embedding fails, keyword list built but empty: an empty result, not an error.
  auto r = index::semantic_search_root(*f.idx, "nothing matches", 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // A blank query: one empty variant whose empty keyword list counts as built.
  EXPECT_TRUE(index::semantic_search_root(*f.idx, "  ", 10).has_value());

  for (const char* t : {"fts_ai", "fts_ad", "fts_au"}) f.sql(std::string("DROP TRIGGER ") + t);
  f.sql("DROP TABLE file_chunks_fts");
  f.sql("ALTER TABLE file_chunks RENAME TO gone");
  r = index::semantic_search_root(*f.idx, "a, b", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Search failed: vector[a]: query model down; FTS[a]: no such table: file_chunks; "
            "vector[b]: query model down; FTS[b]: no such table: file_chunks");
}

TEST(SemanticSearch, FindsStoredTextByMeaningKeywordAndSubstring) {
  IndexFixture f;
  auto a = f.file("penguins.txt", "Emperor penguins huddle together through the long antarctic winter.");
  auto b = f.file("notes.md", "\u4eca\u5e74\u7684\u9884\u7b97\u62a5\u544a\u5df2\u7ecf\u5b8c\u6210");
  auto c = f.file("recipe.txt", "Whisk the eggs with sugar and fold in the flour.");
  ASSERT_TRUE(index::index_file_batch(*f.idx, {{a, read_file(a), "plain"}, {b, read_file(b), "plain"},
                                               {c, read_file(c), "plain"}}).has_value());
  struct Case {
    const char* query;
    std::string first;
  };
  for (const auto& k : {Case{"emperor penguins antarctic winter", a.string()}, Case{"flour", c.string()},
                        Case{"\u9884\u7b97\u62a5", b.string()}}) {
    auto r = index::semantic_search_root(*f.idx, k.query, 5);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(r->empty()) << k.query;
    EXPECT_EQ(r->front().file_path, k.first) << k.query;
  }
}

TEST(SemanticSearch, ScoresEqualThePlainRowSumBitForBit) {
  for (bool int8 : {true, false}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    IndexFixture f(int8);
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    auto random_unit = [&](std::size_t n) {
      std::vector<float> v(n);
      float s = 0;
      for (float& x : v) {
        x = g(rng);
        s += x * x;
      }
      for (float& x : v) x /= std::sqrt(s);
      return v;
    };
    std::map<std::string, std::string> stored;
    for (std::size_t r = 0; r < 2 * index::BlockStore::kBlockRows + 5; ++r) {  // two whole blocks of rows and a partial one
      auto blob = index::encode_vector(random_unit(index::VECTOR_DIM), int8);
      stored["/r/" + std::to_string(r)] = blob;
      f.put_chunk("/r/" + std::to_string(r), 0, blob, "x");
    }
    auto odd = index::encode_vector(random_unit(100), int8);  // a row of another length
    stored["/r/odd"] = odd;
    f.put_chunk("/r/odd", 0, odd, "x");

    auto q = random_unit(index::VECTOR_DIM);
    std::lock_guard lock(f.idx->read_conn.mu);
    ASSERT_TRUE(f.idx->cache->refresh(f.idx->read_conn.value, int8).has_value());
    auto best = f.idx->cache->best_per_file(f.idx->read_conn.value, q, -2.0f);
    ASSERT_TRUE(best.has_value()) << best.error();
    ASSERT_EQ(best->size(), stored.size());
    for (auto& [path, score] : *best) EXPECT_EQ(score, index::stored_similarity(q, stored.at(path), int8)) << path;
  }
}

// Every kernel this processor runs gives each row the plain row sum, bit for bit: rows at the
// int8 extremes and of widely spread float32 values, query values from tiny to large, and a
// query shorter than the rows.
TEST(SemanticSearch, EveryScoringKernelGivesThePlainRowSum) {
  constexpr std::size_t B = index::BlockStore::kBlockRows, D = index::VECTOR_DIM, kBlocks = 3;
  std::mt19937 rng(9);
  std::normal_distribution<float> g;
  std::uniform_int_distribution<int> byte(-128, 127), exponent(-12, 12);
  auto spread = [&] { return std::ldexp(g(rng), exponent(rng)); };
  for (bool int8 : {true, false}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    const auto names = index::vector_kernel_names(int8);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "plain");
    // Stored bytes of each row, and the same rows laid out in blocks, value-major.
    std::vector<std::string> rows(kBlocks * B);
    std::vector<std::int8_t> i8(kBlocks * B * D);
    std::vector<float> f32(kBlocks * B * D);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t i = 0; i < D; ++i) {
        const std::size_t at = (r / B) * B * D + i * B + r % B;
        if (int8) {
          const int v = r == 0 ? 127 : r == 1 ? -128 : r == 2 ? (i % 2 ? 127 : -128) : byte(rng);
          i8[at] = static_cast<std::int8_t>(v);
          rows[r].push_back(static_cast<char>(v));
        } else {
          f32[at] = spread();
          rows[r].append(reinterpret_cast<const char*>(&f32[at]), sizeof(float));
        }
      }
    }
    std::vector<const void*> blocks;
    for (std::size_t b = 0; b < kBlocks; ++b)
      blocks.push_back(int8 ? static_cast<const void*>(&i8[b * B * D]) : static_cast<const void*>(&f32[b * B * D]));
    for (std::size_t n : {D, D - 1}) {
      std::vector<float> q(n);
      for (float& x : q) x = spread();
      for (const auto& name : names) {
        std::vector<float> out(kBlocks * B, -1.0f);
        index::score_blocks_with(name, int8, q.data(), n, blocks.data(), kBlocks, out.data());
        for (std::size_t r = 0; r < rows.size(); ++r) {
          const float want = index::stored_similarity(q, rows[r], int8);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]), std::bit_cast<std::uint32_t>(want))
              << name << " row " << r << " of " << n << " values: " << out[r] << " against " << want;
        }
      }
    }
  }
}

namespace {

// The search as first written: every list one after another on the read-only connection, LIKE
// after every empty full-text query (plain_keyword_list), and the vector list from a plain
// row-by-row scan.
std::vector<index::ListHit> plain_vector_list(IndexFixture& f, const std::vector<float>& q, std::uint64_t length) {
  std::map<std::string, float> best;
  std::lock_guard lock(f.idx->read_conn.mu);
  auto st = f.idx->read_conn.value.prepare("SELECT file_path, vector FROM file_chunks WHERE chunk_index >= 0");
  while (st->step() == SQLITE_ROW) {
    const float s = index::stored_similarity(q, st->blob(1), f.idx->use_int8);
    if (!(s >= index::SIMILARITY_FLOOR)) continue;
    auto [it, fresh] = best.try_emplace(std::string(st->text(0)), s);
    if (!fresh && s > it->second) it->second = s;
  }
  float top = -INFINITY;
  for (auto& [_, s] : best) top = std::max(top, s);
  std::vector<index::ListHit> out;
  for (auto& [p, s] : best)
    if (s >= top - index::SIMILARITY_WINDOW) out.push_back({p, s});
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.score > b.score; });
  if (out.size() > length) out.resize(length);
  return out;
}

std::vector<index::SearchHit> plain_search(IndexFixture& f, const std::string& query, std::uint64_t L) {
  std::vector<std::vector<index::ListHit>> lists;
  for (const auto& v : index::query_variants(query)) {
    lists.push_back(plain_vector_list(f, WordEmbedder::vec(v), 3 * L));
    lists.push_back(plain_keyword_list(*f.idx, v, 3 * L).value());
  }
  std::vector<index::SearchHit> fused;
  for (const auto& list : lists) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      auto it = std::find_if(fused.begin(), fused.end(), [&](auto& e) { return e.file_path == list[r].file_path; });
      if (it == fused.end()) it = fused.insert(fused.end(), {list[r].file_path, 0.0f, list[r].score});
      it->score += 1.0f / ((static_cast<float>(r) + 60.0f) + 1.0f);
      it->best_score = std::max(it->best_score, list[r].score);
    }
  }
  std::sort(fused.begin(), fused.end(), [](auto& a, auto& b) {
    return std::tie(b.score, b.best_score, a.file_path) < std::tie(a.score, a.best_score, b.file_path);
  });
  if (fused.size() > L) fused.resize(L);
  auto keywords = text::extract_keywords(query, 2);
  for (auto& e : fused) {
    std::string name = core::lower_utf8(e.file_path.substr(e.file_path.find_last_of('/') + 1));
    int c = 0;
    for (const auto& k : keywords) c += name.find(core::lower_utf8(k)) != std::string::npos;
    if (c > 0) e.score += std::min(0.008f * static_cast<float>(c), 0.02f);
  }
  std::stable_sort(fused.begin(), fused.end(), [](auto& a, auto& b) { return a.score > b.score; });
  return fused;
}

}  // namespace

// Whatever runs side by side or is left out, the whole search returns what the plain algorithm
// returns: same files, same order, same scores, from the in-memory copy and from the streaming
// scan alike. The queries cover each kind of keyword list: an OR query of keywords, one phrase,
// LIKE for short variants, absent words, "%" and "_" in the text, quotes and several variants.
TEST(SemanticSearch, SameResultsAsThePlainAlgorithm) {
  IndexFixture f;
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"Quarterly_budget.txt", "The quarterly budget of the north office grew by ten percent."},
      {"penguins.txt", "Emperor penguins huddle together through the long antarctic winter."},
      {"sale.txt", "Get 50 off today on every lantern and copper kettle."},
      {"sale2.txt", "Signs hang in the window: 50 percent off everything."},
      {"frame.txt", "A picture frame of 5\"x7\" in oak."},
      {"cjk.md", "\u4eca\u5e74\u7684\u9884\u7b97\u62a5\u544a\u5df2\u7ecf\u5b8c\u6210\uff0c\u9884\u7b97\u589e\u957f"},
      {"cjk2.md", "\u9884\u7b97\u8868\u683c\u548c\u4f1a\u8bae\u8bb0\u5f55"},
      {"quote.txt", "She said \"budget review\" twice before the budget meeting."},
      {"Budget_2024.txt", "Numbers for 2024: income, spending and the budget plan."},
      {"AI_notes.txt", "Notes on ai models and AI safety, with an Ai glossary."},
      {"recipe.txt", "Whisk the eggs with sugar and fold in the flour for the budget cake."},
  };
  std::vector<index::ExtractedFile> batch;
  for (auto& [name, text] : docs) batch.push_back({f.file(name, text), text, "plain"});
  ASSERT_TRUE(index::index_file_batch(*f.idx, batch).has_value());
  f.put_chunk(f.root.path().string() + "/annual.pdf", -1, std::string(index::VECTOR_DIM, '\0'), "annual report title");

  const char* queries[] = {
      "quarterly budget north office",  // keywords joined with OR
      "zebra giraffe platypus",          // absent words: OR query and phrase both empty
      "budget",                          // one phrase
      "ai",                              // two letters: LIKE
      "\u9884\u7b97",                    // two CJK characters: LIKE
      "\u9884\u7b97\u62a5\u544a",        // four CJK characters: one phrase
      "50%_off",                         // the phrase misses, LIKE must still run
      "5\"x7\"",                           // so it must with a quote in the text
      "\"budget review\"",               // quotes turn into spaces in the phrase
      "budget, penguins; \u9884\u7b97",  // three variants
      "annual report",                   // a metadata row of a PDF
      "xyzzy",                           // nothing anywhere
      "budget plan cake north",          // OR query whose matches tie and differ in rank
      "",
  };
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "in memory");
    const std::size_t before = index::vector_cache_budget();
    if (streaming) index::set_vector_cache_budget(0);
    {
      std::lock_guard lock(f.idx->read_conn.mu);
      f.idx->cache->clear();
    }
    for (const char* q : queries) {
      for (std::uint64_t L : {3u, 50u}) {
        auto got = index::semantic_search_root(*f.idx, q, L);
        ASSERT_TRUE(got.has_value()) << q << ": " << got.error();
        auto want = plain_search(f, q, L);
        ASSERT_EQ(paths_of(*got), paths_of(want)) << q << " L=" << L;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].score, want[i].score) << q << " " << want[i].file_path;
          EXPECT_EQ((*got)[i].best_score, want[i].best_score) << q << " " << want[i].file_path;
        }
      }
    }
    index::set_vector_cache_budget(before);
    std::lock_guard lock(f.idx->read_conn.mu);
    EXPECT_EQ(f.idx->cache->streaming(), streaming);
  }
}

// The full-text list is ranked without asking the table to sort every match; it must still be
// the table's own list: the same rows in the same order with the same rank values, equal ranks
// in row order, and a full-text row whose chunk row is gone passed over as the join does.
TEST(KeywordSearch, RankedListIsTheFullTextTablesOwn) {
  IndexFixture f;
  std::mt19937 rng(11);
  f.sql("BEGIN");
  for (int i = 0; i < 400; ++i) {
    // A third of the rows tie with each other.
    const std::string text = i % 3 == 0 ? "alpha bravo charlie" : random_words(rng, 12);
    put(f, "/r/f" + std::to_string(i) + ".txt", i % 2, kNone, text);
  }
  f.sql("COMMIT");
  f.sql("INSERT INTO file_chunks_fts(rowid, file_path, chunk_text) VALUES (999999, '/r/gone.txt', 'alpha alpha')");

  const char* variants[] = {
      "alpha",                 // one phrase, hundreds of matches, many equal ranks
      "alpha bravo",           // a phrase of two words
      "charlie echo foxtrot",  // keywords joined with OR
      "delta alpha bravo",
      "lph",                   // inside words
      "zulu yankee xray",      // nothing: LIKE follows
  };
  int answered = 0;
  index::ranked_list_answered_hook = [&] { ++answered; };
  auto same_as_plain = [&](const std::string& state) {
    SCOPED_TRACE(state);
    for (const char* v : variants) {
      for (std::uint64_t limit : {1u, 3u, 50u, 1000u}) {
        const auto want = plain_keyword_list(*f.idx, v, limit);
        expect_keyword_list(*f.idx, v, limit, want);
        const auto paths = paths_of(*want);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "/r/gone.txt"), 0);
      }
    }
  };
  // Matches spread thin over a wide span of ids (their token counts looked up one by one), then
  // packed close together (read in one walk over the count records).
  same_as_plain("sparse");
  EXPECT_GT(answered, 0) << "every list fell back to the table's own sort";
  index::ranked_list_answered_hook = nullptr;
  f.sql("INSERT INTO file_chunks_fts(file_chunks_fts, rowid, file_path, chunk_text) "
        "VALUES ('delete', 999999, '/r/gone.txt', 'alpha alpha')");
  same_as_plain("dense");
  // A token count record the table calls corrupt fails its ranking; the list fails as it does.
  for (const char* bad : {"DELETE FROM file_chunks_fts_docsize WHERE id = 1",
                          "INSERT INTO file_chunks_fts_docsize (id, sz) VALUES (1, x'0203ff')"}) {
    f.sql(bad);
    EXPECT_FALSE(index::fts_search(*f.idx, "\"alpha\"", 5).has_value()) << bad;
    same_as_plain(bad);
  }
  // Records the table takes, however odd: sizes of five and nine bytes (kept to their low 31
  // bits), sizes whose sum wraps around, a record stored as text.
  for (const char* odd : {"x'0305'", "x'008880808000'", "x'02ffffffffffffffff01'", "x'87ffffff7f87ffffff7f'", "'12'"}) {
    f.sql(std::string("UPDATE file_chunks_fts_docsize SET sz = ") + odd + " WHERE id = 1");
    EXPECT_TRUE(index::fts_search(*f.idx, "\"alpha\"", 5).has_value()) << odd;
    same_as_plain(odd);
  }
}

// Over a wide enough span of ids the ranked list gathers its matches over id ranges on several
// connections: still the table's own list, rows, order and rank values. When a commit lands
// after the list's own read began, the ranges would read another index, so the list is gathered
// on its own connection alone and is what the table held when the list began.
TEST(KeywordSearch, RankedListSplitOverRangesIsTheSingleOnes) {
  IndexFixture f;
  std::mt19937 rng(5);
  f.sql("BEGIN");
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_words(rng, 10);
    // Ids far apart, so a few thousand rows span several ranges.
    f.sql("INSERT INTO file_chunks (id, file_path, chunk_index, vector, content_hash, modified_at, file_size, "
          "indexed_at, chunk_text) VALUES (" + std::to_string(1 + 61 * i) + ", '/s/f" + std::to_string(i) +
          ".txt', 0, x'00', 'h', 1, 1, 1, '" + text + "')");
  }
  f.sql("DELETE FROM file_chunks WHERE id BETWEEN 60000 AND 75000");
  f.sql("COMMIT");
  f.sql("INSERT INTO file_chunks_fts(rowid, file_path, chunk_text) VALUES (999999, '/s/gone.txt', 'alpha alpha')");

  auto same_as_plain = [&](const char* v, std::uint64_t limit, const index::HitList& want) {
    expect_keyword_list(*f.idx, v, limit, want);
  };
  int answered = 0;
  index::ranked_list_answered_hook = [&] { ++answered; };
  for (const char* v : {"alpha", "alpha bravo", "charlie echo foxtrot", "lph", "zulu yankee xray"})
    for (std::uint64_t limit : {1u, 7u, 200u, 5000u}) same_as_plain(v, limit, plain_keyword_list(*f.idx, v, limit));
  index::ranked_list_answered_hook = nullptr;
  EXPECT_GE(answered, 16) << "lists over ranges fell back to the table's own sort";

  const auto before = plain_keyword_list(*f.idx, "alpha", 20);
  int hooked = 0;
  index::rank_split_hook = [&] {
    if (hooked++ == 0) f.put_chunk("/s/late.txt", 0, "x", "alpha alpha alpha alpha alpha");
  };
  same_as_plain("alpha", 20, before);
  index::rank_split_hook = nullptr;
  EXPECT_EQ(hooked, 1);
  const auto after = index::keyword_search(*f.idx, "alpha", 20);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(paths_of(*after).front(), "/s/late.txt");
  same_as_plain("alpha", 20, plain_keyword_list(*f.idx, "alpha", 20));
}

// Where the matches lie dense, the ranked list keeps the token counts it read for the lists that
// follow on the same state of the index. After a commit that changes the counts of rows that
// still match, or removes rows, the list is still the table's own, never one ranked with the
// counts of before; so too when the commit lands while a list gathers.
TEST(KeywordSearch, RankedListAfterCommitsThatChangeTokenCounts) {
  IndexFixture f;
  std::mt19937 rng(17);
  put_rows(f, 24'000, [](int r) { return "/d/" + std::to_string(r); }, [&](int) { return random_words(rng, 10); });
  auto same_as_plain = [&](const std::string& state) {
    SCOPED_TRACE(state);
    for (const char* v : {"alpha", "bravo charlie"})
      for (std::uint64_t limit : {1u, 3000u}) expect_keyword_list(*f.idx, v, limit, plain_keyword_list(*f.idx, v, limit));
  };
  same_as_plain("first lists");
  same_as_plain("the same state again");
  // The best rows by far become long ones, and short rows gain a match.
  f.sql("UPDATE file_chunks SET chunk_text = chunk_text || ' alpha bravo charlie alpha delta echo' WHERE id % 97 = 5");
  f.sql("UPDATE file_chunks SET chunk_text = 'alpha' WHERE id % 89 = 7");
  same_as_plain("counts changed");
  f.sql("DELETE FROM file_chunks WHERE id % 5 = 0 OR id BETWEEN 9000 AND 12000");
  same_as_plain("rows removed");
  int hooked = 0;
  index::rank_split_hook = [&] {
    if (hooked++ == 0) f.sql("UPDATE file_chunks SET chunk_text = 'alpha alpha' WHERE id % 13 = 1");
  };
  const auto before = plain_keyword_list(*f.idx, "alpha", 200);
  expect_keyword_list(*f.idx, "alpha", 200, before);
  index::rank_split_hook = nullptr;
  EXPECT_EQ(hooked, 1);
  same_as_plain("counts changed while a list gathered");
}

// Past a few tens of thousands of rows the LIKE scan runs over id ranges side by side; it
// returns the rows the single scan returns, in its order, whatever the limit, also across gaps
// left by deleted rows.
TEST(KeywordSearch, SplitLikeScanReturnsTheSingleScansRows) {
  IndexFixture f;
  put_rows(f, 80'000, [](int r) { return "/r/" + std::to_string(r); },
           [](int r) { return std::string(r % 7919 == 3 ? "a zq b" : "plain"); });
  f.sql("DELETE FROM file_chunks WHERE id BETWEEN 20000 AND 30000");
  for (std::uint64_t limit : {1u, 4u, 10u, 100u}) {
    auto split = index::keyword_search(*f.idx, "zq", limit);
    auto single = index::like_search(*f.idx, "zq", limit);
    ASSERT_TRUE(split.has_value() && single.has_value());
    EXPECT_EQ(paths_of(*split), paths_of(*single)) << limit;
    EXPECT_EQ(split->size(), std::min<std::uint64_t>(limit, 10));
  }
}

// One or two characters are looked for only in the rows that can hold them; the list must be the
// LIKE scan's in every case that route meets: the string in a column's last two characters (where
// no trigram starts), ASCII case folded as LIKE folds it and other letters not, text after a NUL
// (which LIKE never reads), rows that are not chunks, absent and everywhere-present strings, and
// LIKE's own wildcard characters. A file made before the table of last characters existed scans
// until its next build fills it.
TEST(KeywordSearch, ShortStringsFindWhatTheLikeScanFinds) {
  IndexFixture f;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/t/ends", "plain text ending in xq"},     {"/t/ENDS-UPPER", "PLAIN TEXT ENDING IN XQ"},
      {"/t/path-end-xq", "plain"},                {"/t/mid", "a xq in the middle"},
      {"/t/one", "q"},                            {"/t/two", "xq"},
      {"/t/accent", "école"},                     {"/t/ACCENT", "ÉCOLE É"},
      {"/t/cjk", "中文测试 and more"},            {"/t/cjk-end", "more text 中文"},
      {"/t/pct", "50% off_sale"},                 {"/t/space", "x q"},
  };
  std::mt19937 rng(3);
  int n = 0;
  {
    std::lock_guard lock(f.idx->conn.mu);
    auto& db = f.idx->conn.value;
    ASSERT_TRUE(db.exec("BEGIN").has_value());
    auto st = db.prepare(
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
        " indexed_at, chunk_text) VALUES (?1, ?2, x'00', 'h', 1, 1, 1, ?3)");
    auto add = [&](const std::string& path, int chunk, const std::string& text) {
      st->bind(1, path);
      st->bind(2, static_cast<std::int64_t>(chunk));
      st->bind(3, text);
      ASSERT_EQ(st->step(), SQLITE_DONE);
      st->reset();
    };
    // Filler rows, many of them holding "pl", between the cases.
    for (int r = 0; r < 6000; ++r) {
      add("/f/" + std::to_string(r), 0, r % 3 ? "plain filler words" : "filler words only");
      if (r % 500 == 0) add(rows[n % rows.size()].first + "-" + std::to_string(r), 0, rows[n % rows.size()].second), ++n;
    }
    for (auto& [path, text] : rows) add(path, 0, text);
    add("/t/nul", 0, std::string("zz\0 xq after the nul", 20));
    add("/t/not-a-chunk-xq", -1, "metadata xq");
    ASSERT_TRUE(db.exec("DELETE FROM file_chunks WHERE id % 97 = 5; COMMIT").has_value());
  }
  int answered = 0;
  index::short_string_answered_hook = [&] { ++answered; };
  const char* queries[] = {"xq", "XQ", "Xq", "q", "Q", "é", "É", "中", "中文", "文", "zz", "%", "%q", "_q",
                           "0%", "pl", "zw", "\"", "ü"};
  auto check_all = [&] {
    for (const char* q : queries)
      for (std::uint64_t limit : {1u, 3u, 50u}) {
        auto got = index::keyword_search(*f.idx, q, limit);
        auto want = index::like_search(*f.idx, q, limit);
        ASSERT_TRUE(got.has_value() && want.has_value()) << q;
        EXPECT_EQ(paths_of(*got), paths_of(*want)) << q << " limit " << limit;
      }
  };
  check_all();
  // Every query but the everywhere-present one and the empty pattern took the short route.
  EXPECT_EQ(answered, 3 * 17);

  // A file from before the table of last characters: scanned, the same rows, until a build fills it.
  f.sql("DELETE FROM file_chunks_tails");
  answered = 0;
  check_all();
  EXPECT_EQ(answered, 0);
  {
    std::lock_guard lock(f.idx->conn.mu);
    auto r = index::fill_chunk_tails(f.idx->conn.value);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  check_all();
  EXPECT_EQ(answered, 3 * 17);
  index::short_string_answered_hook = nullptr;
}
