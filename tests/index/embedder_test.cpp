/*
 * Checks the vectors that an ONNX model and its tokenizer produce against golden values, and how
 * loading and running fail. shared() opens the model through one process-wide slot that keeps the
 * first session and tokenizer to load, while variant() loads a separate model for each special
 * output shape or failure. A filled slot answers later opens without reading the files, so the
 * tests that expect a shared load to fail need a process in which nothing has filled it yet.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <thread>

#include "index/embed_fixtures.hpp"
#include "index/embedder.hpp"

namespace qv::index {
namespace {

using core::json;
using test::embed_fixture;

const json& golden() {
  static const json g = json::parse(test::read_file(embed_fixture("golden.json")));
  return g;
}

// A function that returns a value cannot use ASSERT, so a failed load is recorded here and an
// empty model handed back. Callers that go on to run it check session first.
EmbeddingModel shared() {
  auto m = load_shared_model(embed_fixture("model.onnx"), embed_fixture("tokenizer.json"));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : EmbeddingModel{};
}

// Bypasses the shared slot, so one test can hold several different models. The tokenizer file is
// the same for all of them.
EmbeddingModel variant(const std::string& model_file) {
  auto m = load_model(embed_fixture(model_file), embed_fixture("tokenizer.json"), 2);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : EmbeddingModel{};
}

// The size check comes first because the loop indexes want by the length of got. A failed ASSERT
// leaves only this helper; the calling test carries on.
void expect_close(const std::vector<float>& got, const json& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t d = 0; d < got.size(); ++d) {
    ASSERT_NEAR(got[d], want[d].get<double>(), 2e-5) << what << " column " << d;
  }
}

// Cuts to width before normalising, since the norm depends on how many values go in: the first 383
// values of a normalised 384 would not have length 1.
std::vector<float> normalised(const json& values, size_t width) {
  std::vector<float> v;
  for (size_t i = 0; i < width; ++i) v.push_back(values[i].get<float>());
  return l2_normalize(v);
}

TEST(Embedder, QueriesAndPassagesGiveTheGoldenVectors) {
  auto model = shared();
  ASSERT_TRUE(model.session);
  for (const auto& q : golden()["queries"]) {
    std::string text = q["text"];
    // The prefix is added by hand only to compare token ids; embed_query below takes the bare
    // text.
    auto enc = model.tokenizer->encode("query: " + text, true);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(json(enc->ids), q["ids"]) << text;
    auto v = embed_query(model, text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    expect_close(*v, q["vector"], text);
  }
  // One batch: a short text beside a long one (padding rows must not be pooled) and a text of
  // more than 600 tokens (cut to its first 512 ids, closing token lost).
  std::vector<std::string> texts;
  for (const auto& p : golden()["passages"]) texts.push_back(p["text"]);
  auto batch = embed_passages(model, texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    expect_close((*batch)[i], golden()["passages"][i]["vector"], texts[i]);
    // The same golden vector must come out with and without neighbours, so batch padding may not
    // shift a result.
    auto alone = embed_passages(model, {texts[i]});
    ASSERT_TRUE(alone.has_value());
    expect_close((*alone)[0], golden()["passages"][i]["vector"], "alone: " + texts[i]);
  }
}

TEST(Embedder, EmptyPassageListNeverReachesTheModel) {
  // With no session to run, success can only come from a return before the model is used.
  EmbeddingModel no_session{nullptr, shared().tokenizer};
  auto r = embed_passages(no_session, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(Embedder, OutputShapesOfOtherModels) {
  const auto& sq = golden()["sentence_queries"];
  std::string text = sq[0]["text"];
  const auto& mean = sq[0]["vector_unnormalised_mean"];

  // A sentence-level output of exactly 384 values is normalised without pooling; 383 values
  // come back as a 383-value vector.
  auto sentence = embed_query(variant("model_sentence.onnx"), text);
  ASSERT_TRUE(sentence.has_value()) << sentence.error().message;
  auto want384 = normalised(mean, 384);
  expect_close(*sentence, json(want384), "sentence");
  auto narrow = embed_query(variant("model_383.onnx"), text);
  ASSERT_TRUE(narrow.has_value()) << narrow.error().message;
  expect_close(*narrow, json(normalised(mean, 383)), "383");

  // A model with two inputs gets ids and mask; the type ids are dropped.
  auto two = embed_query(variant("model_two_inputs.onnx"), text);
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(two->size(), VECTOR_DIM);

  // One value short of batch x max_seq x 384.
  auto short_model = variant("model_short.onnx");
  std::vector<std::string> texts = {"kurz", "a somewhat longer passage about the quarterly report"};
  size_t max_seq = 0;
  // Shorter texts are padded to the longest in the batch, so the expected size follows from the
  // longest encoding, prefix included. With a max_seq of 20 it would be 2 x 20 x 384 = 15360, and
  // the message would read 15359 < 15360.
  for (const auto& t : texts) max_seq = std::max(max_seq, short_model.tokenizer->encode("passage: " + t, true)->ids.size());
  auto r = embed_passages(short_model, texts);
  ASSERT_FALSE(r.has_value());
  size_t need = 2 * max_seq * 384;
  EXPECT_EQ(r.error().message, "Model output size mismatch: " + std::to_string(need - 1) + " < " + std::to_string(need) +
                           " (batch=2 max_seq=" + std::to_string(max_seq) + " dim=384)");
  // The query path pools what there is.
  auto q = embed_query(short_model, texts[1]);
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->size(), VECTOR_DIM);
}

TEST(Embedder, RuntimeFailuresComeBackAndTheNextCallWorks) {
  auto model = variant("model_fails.onnx");
  auto bad = embed_query(model, "where is <mask>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_EQ(bad.error().message.find("Unknown panic"), std::string::npos) << "the runtime's own text is passed on";
  auto good = embed_query(model, "where is the report");
  ASSERT_TRUE(good.has_value()) << good.error().message;

  // One failing text fails the whole batch; no partial result comes back.
  auto bad_batch = embed_passages(model, {"fine", "not <mask> fine"});
  ASSERT_FALSE(bad_batch.has_value());
  auto good_batch = embed_passages(model, {"fine", "also fine"});
  ASSERT_TRUE(good_batch.has_value()) << good_batch.error().message;
  EXPECT_EQ(good_batch->size(), 2u);
}

TEST(Embedder, FailedModelStepsLeaveTheSlotEmptyAndOneSessionServesAll) {
  test::TempDir dir;
  struct Case {
    std::filesystem::path model, tokenizer;
    std::string prefix;
  };
  test::write_file(dir / "broken.json", "{\"model\": []}");
  test::write_file(dir / "model.onnx", "not a model");
  std::vector<Case> cases = {
      {embed_fixture("model.onnx"), dir / "missing.json", "Failed to load tokenizer: "},
      {embed_fixture("model.onnx"), dir / "broken.json", "Failed to load tokenizer: "},
      {dir / "missing.onnx", embed_fixture("tokenizer.json"), "failed to load ONNX model: "},
      {dir / "model.onnx", embed_fixture("tokenizer.json"), "failed to load ONNX model: "},
  };
  // Each case pairs one bad file with one good one, so the prefix shows which step failed. The
  // cases also depend on each other: had one of them filled the slot, the next would succeed
  // without reading its files.
  for (const auto& c : cases) {
    auto r = load_shared_model(c.model, c.tokenizer);
    ASSERT_FALSE(r.has_value()) << c.model << " " << c.tokenizer;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), c.prefix.size()) << "the cause follows the prefix";
  }
  auto first = shared();
  ASSERT_TRUE(first.session);
  // Later opens share the first session and tokenizer; the files are not read again.
  auto second = load_shared_model(dir / "missing.onnx", dir / "missing.json");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->session.get(), first.session.get());
  EXPECT_EQ(second->tokenizer.get(), first.tokenizer.get());
}

TEST(Embedder, LibraryPathThatDoesNotLoadIsCaught) {
  // The library beside the test program passes the check, but the load goes by the variable.
  ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
  auto r = load_shared_model(embed_fixture("model.onnx"), embed_fixture("tokenizer.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ONNX Runtime 初始化失败（已拦截，其它功能不受影响）: Unknown panic");
  // The failed attempt must leave the caller's variable as it was. The load after it shows that a
  // failure is not remembered: the same process can try again and succeed.
  EXPECT_STREQ(::getenv("ORT_DYLIB_PATH"), "/nonexistent/libonnxruntime.so.1");
  // An empty value loads by bare file name, which finds the copy beside the program.
  ::setenv("ORT_DYLIB_PATH", "", 1);
  auto ok = load_shared_model(embed_fixture("model.onnx"), embed_fixture("tokenizer.json"));
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
}

// Queries run beside passage batches on the one session: every caller still gets its own vectors.
TEST(Embedder, SharedSessionServesConcurrentCallers) {
  auto model = shared();
  std::vector<std::string> queries, passages;
  for (const auto& q : golden()["queries"]) queries.push_back(q["text"]);
  for (const auto& p : golden()["passages"]) passages.push_back(p["text"]);
  // Each thread writes only its own element and the totals are read after the joins, so no lock is
  // needed.
  std::vector<int> failures(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Starting at t makes the threads ask for different queries at the same time, so a
        // mixed-up result would show.
        size_t k = (t + i) % queries.size();
        auto v = embed_query(model, queries[k]);
        if (!v) {
          ++failures[t];
          continue;
        }
        const auto& want = golden()["queries"][k]["vector"];
        for (size_t d = 0; d < VECTOR_DIM; ++d) {
          if (std::fabs((*v)[d] - want[d].get<double>()) > 2e-5) {
            ++failures[t];
            // Stops at the first wrong column, so a bad vector counts once.
            break;
          }
        }
      }
    });
  }
  for (int t = 4; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto batch = embed_passages(model, passages);
        if (!batch || batch->size() != passages.size()) {
          ++failures[t];
          continue;
        }
        for (size_t k = 0; k < passages.size(); ++k) {
          const auto& want = golden()["passages"][k]["vector"];
          for (size_t d = 0; d < VECTOR_DIM; ++d) {
            if (std::fabs((*batch)[k][d] - want[d].get<double>()) > 2e-5) {
              ++failures[t];
              break;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Embedder, PoolingAndNormalisation) {
  std::vector<float> two_rows(2 * VECTOR_DIM);
  for (size_t d = 0; d < VECTOR_DIM; ++d) {
    two_rows[d] = 1.0f;
    two_rows[VECTOR_DIM + d] = 3.0f;
  }
  // Two rows give (1 + 3) / 2 = 2. A count of one reads the first row only and gives 1.
  EXPECT_EQ(mean_pool(two_rows, 2), std::vector<float>(VECTOR_DIM, 2.0f));
  EXPECT_EQ(mean_pool(two_rows, 1), std::vector<float>(VECTOR_DIM, 1.0f));
  // Rows past the end of the values count as absent but still divide.
  EXPECT_EQ(mean_pool(two_rows, 4), std::vector<float>(VECTOR_DIM, 1.0f));
  // The second row has just two values: column 0 gives (2 + 2) / 2 = 2, while column 2 has one
  // value and gives 2 / 2 = 1.
  std::vector<float> partial(VECTOR_DIM + 2, 2.0f);
  auto p = mean_pool(partial, 2);
  EXPECT_EQ(p[0], 2.0f);
  EXPECT_EQ(p[2], 1.0f);
  // No rows gives zeros instead of a division by zero.
  EXPECT_EQ(mean_pool(two_rows, 0), std::vector<float>(VECTOR_DIM, 0.0f));

  // A zero vector has no direction and stays zero; 3 and 4 have length 5 and become 0.6 and 0.8.
  EXPECT_EQ(l2_normalize(std::vector<float>(5, 0.0f)), std::vector<float>(5, 0.0f));
  EXPECT_EQ(l2_normalize({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_TRUE(l2_normalize({}).empty());
}

}  // namespace
}  // namespace qv::index
