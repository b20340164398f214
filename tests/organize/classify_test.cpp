/*
 * Sorts lists of files into plans by the built-in categories, by month and by a scheme written as
 * text, then does the same through the functions behind the commands. A null index means no model:
 * the built-in categories then rest on rules and kinds alone, while a custom scheme is refused at
 * the command level. With a test index, stored vectors and a word-based embedder steer the scores,
 * and the embedder's call log shows how files were batched. Progress is recorded by callback or
 * event sink and compared after the call returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "index/index_fixture.hpp"
#include "organize/classify.hpp"
#include "organize/classify_jobs.hpp"
#include "support/test_support.hpp"

namespace {

using namespace qv::organize;
using qv::core::json;
namespace fs = std::filesystem;

// Collects progress reports. fn() captures this object, so it must outlive the classify call;
// appends are locked because reports may come from several threads. phase() takes no lock and is
// meant for use after the call has returned.
struct Progress {
  std::mutex mu;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> seen;
  ClassifyProgressFn fn() {
    return [this](std::uint64_t n, std::uint64_t t, std::string_view p) {
      std::lock_guard lock(mu);
      // The phase arrives as a string_view, so it is copied to outlast the callback.
      seen.emplace_back(n, t, std::string(p));
    };
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> phase(const std::string& p) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (auto& [n, t, ph] : seen)
      if (ph == p) out.emplace_back(n, t);
    // Sorting makes the expected lists independent of the order in which reports arrived.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// With the default stem and kind no rule or kind guess fits these names, so without a model they
// all end up in the fallback folder.
std::vector<ListedFile> numbered(const std::string& dir, std::size_t n, const std::string& stem = "note",
                                 const std::string& kind = "other") {
  std::vector<ListedFile> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = stem + std::to_string(i) + ".dat";
    out.push_back({dir + "/" + name, name, kind});
  }
  return out;
}

TEST(ClassifyFiles, EmptyListGivesAnEmptyPlanWhateverTheStrategy) {
  for (const char* s : {"by-time", "by-type", ""}) {
    Progress p;
    EXPECT_EQ(classify_files({}, s, nullptr, p.fn()), ClassifyPlan{});
    EXPECT_TRUE(p.seen.empty());
  }
}

TEST(ClassifyFiles, WithoutAModelRulesAndKindsSettleEveryFile) {
  const std::vector<ListedFile> files = {
      {"/home/u/Downloads/invoice_3.pdf", "invoice_3.pdf", "pdf"},  // confident rule
      {"/home/u/Downloads/readme", "readme", "text"},               // weak kind guess
      {"/home/u/Downloads/clip.xyz", "clip.xyz", "video"},          // kind guess 0.7 is confident
      {"/home/u/Downloads/thing.bin", "thing.bin", "other"},        // nothing
      {"/home/u/Downloads/.DS_Store", ".DS_Store", "other"},        // protected
  };
  // Five files plus 45 make exactly 50, the smallest list that keeps category subfolders. The
  // protected file counts towards that size although it is never placed.
  auto many = numbered("/home/u/Downloads", 45);
  auto fifty = files;
  fifty.insert(fifty.end(), many.begin(), many.end());

  // "By-Time" is not "by-time": it classifies into the built-in categories.
  for (const char* strategy : {"by-type", "By-Time", "by-time "}) {
    Progress p;
    auto plan = classify_files(fifty, strategy, nullptr, p.fn());
    // Progress belongs to the model stage; without an index no report is sent.
    EXPECT_TRUE(p.seen.empty());
    EXPECT_EQ(plan.total_files, 50u);
    ASSERT_EQ(plan.protected_items.size(), 1u);
    EXPECT_TRUE(plan.unclassified.empty());
    const auto& fin = plan.categories.at("工作办公/财务报销");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].reason, "Filename keyword");
    EXPECT_EQ(fin[0].tag, "财务报销");
    EXPECT_EQ(fin[0].target_folder, "/home/u/Downloads/工作办公/财务报销");
    EXPECT_EQ(plan.category_ids.at("工作办公/财务报销"), "finance");
    const auto& notes = plan.categories.at("个人生活/个人随笔");
    // The suffix marks a guess too weak to stand alone, here 0.4. The video's 0.7 keeps the plain
    // "File type" reason below.
    EXPECT_EQ(notes[0].reason, "File type (model not loaded)");
    EXPECT_FLOAT_EQ(notes[0].confidence, 0.4f);
    EXPECT_EQ(plan.categories.at("媒体设计/图片媒体")[0].reason, "File type");
    const auto& pending = plan.categories.at("待分类");
    // The 45 numbered files plus thing.bin.
    EXPECT_EQ(pending.size(), 46u);
    EXPECT_EQ(pending[0].reason, "Type inference (model not loaded)");
    EXPECT_EQ(plan.category_ids.at("待分类"), "pending");
    // The average covers placed files only: 0.8 + 0.4 + 0.7 + 46 * 0.5 = 24.9, divided by 49 and
    // not 50, since the protected file has no score.
    float sum = 0.8f + 0.4f + 0.7f;
    for (int i = 0; i < 46; ++i) sum += 0.5f;
    EXPECT_NEAR(plan.confidence_avg, sum / 49.0f, 1e-5);
  }

  // Under fifty files the folders fold into their groups.
  fifty.pop_back();
  auto folded = classify_files(fifty, "by-type", nullptr, {});
  EXPECT_EQ(folded.categories.count("工作办公/财务报销"), 0u);
  const auto& work = folded.categories.at("工作办公");
  // Folding rewrites the item's category, id, tag and target folder along with the map key. Only
  // the way the file was recognised, its reason, stays as it was.
  EXPECT_EQ(work[0].category, "工作办公");
  EXPECT_EQ(work[0].category_id, "work");
  EXPECT_EQ(work[0].tag, "工作办公");
  EXPECT_EQ(work[0].target_folder, "/home/u/Downloads/工作办公");
  EXPECT_EQ(work[0].reason, "Filename keyword");
  EXPECT_EQ(folded.category_ids.at("工作办公"), "work");
  EXPECT_EQ(folded.category_ids.at("媒体设计"), "media");
  // One numbered file fewer: 44 plus thing.bin. The fallback keeps its own name and does not fold
  // into its group "兜底".
  EXPECT_EQ(folded.categories.at("待分类").size(), 45u);
}

TEST(ClassifyFiles, ByTimeGoesToMonthFolders) {
  qv::test::TempDir d;
  qv::test::write_file(d / "a.txt", "x");
  auto plan = classify_files({{(d / "a.txt").string(), "a.txt", "text"}}, "by-time", nullptr, {});
  ASSERT_EQ(plan.categories.size(), 1u);
  // The folder name follows the file's date and so changes with the day of the run; only the
  // folder count and the reason are fixed.
  EXPECT_EQ(plan.categories.begin()->second[0].reason, "Date archive");
}

TEST(ClassifyFiles, SemanticStageScoresQueuedFilesInBatches) {
  qv::test::IndexFixture fx(false);
  qv::test::TempDir d;
  // None of these hundred names is settled by a rule, so all are queued for the model. The .jpg
  // added below is settled by its extension and stays out of the progress totals.
  auto files = numbered(d.path().string(), 100, "f");
  // Stored vectors stand in for the file's text: this one sits on the "tech" prototype.
  auto tech_name = qv::test::WordEmbedder::vec("技术文档");
  fx.put_chunk(files[0].path, 0, qv::index::encode_vector(tech_name, false), "stored");
  files.push_back({(d / "rule.jpg").string(), "rule.jpg", "image"});

  Progress p;
  auto plan = classify_files(files, "by-topic", fx.idx, p.fn());
  // Batches hold 64 files, so a hundred files report at 64 and again at the end with the remaining
  // 36. Extraction reports on its own step of 50.
  EXPECT_EQ(p.phase("encode"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{64, 100}, {100, 100}}));
  EXPECT_EQ(p.phase("extract"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 100}, {100, 100}}));
  // One call for the prototypes, one per batch for the files without a stored vector.
  EXPECT_EQ(fx.embedder->passage_calls, (std::vector<std::size_t>{75, 63, 36}));
  EXPECT_EQ(plan.total_files, 101u);
  // Summing over all folders shows that each of the 101 files was placed, leaving none
  // unclassified, and that no folder lacks an id.
  std::size_t placed = 0;
  for (const auto& [key, items] : plan.categories) {
    placed += items.size();
    EXPECT_EQ(plan.category_ids.at(key).empty(), false) << key;
  }
  EXPECT_EQ(placed, 101u);
  bool found = false;
  // Searched by path because other files may land in this folder too, in an order the test does
  // not fix.
  for (const auto& item : plan.categories.at("工作办公/技术文档"))
    if (item.file_path == files[0].path) {
      found = true;
      EXPECT_EQ(item.category_id, "tech");
      EXPECT_TRUE(item.reason.starts_with("Semantic classification (Match ")) << item.reason;
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(plan.categories.at("媒体设计/图片媒体").back().reason, "File extension");
  // A file whose best score is too low still gets a place, the fallback folder, and the reason
  // carries the score.
  for (const auto& item : plan.categories.at("待分类"))
    if (item.file_path != files[0].path) {
      EXPECT_TRUE(item.reason.starts_with("Match too low (Match ")) << item.reason;
    }
}

TEST(ClassifyFiles, FailedBatchLeavesFilesUnclassifiedButKeepsStoredOnes) {
  qv::test::IndexFixture fx(false);
  auto files = numbered("/data/u", 3, "f");
  // A stored vector needs no call to the embedder, so this file survives the failure of its batch.
  fx.put_chunk(files[1].path, 0, qv::index::encode_vector(qv::test::WordEmbedder::vec("技术文档"), false), "s");
  fx.embedder->fail_passages_after = 1;  // prototypes embed, the batch fails
  auto plan = classify_files(files, "by-type", fx.idx, {});
  // Files 0 and 2 are left, in input order. A failed batch is reported per file and does not fail
  // the whole call.
  ASSERT_EQ(plan.unclassified.size(), 2u);
  EXPECT_EQ(plan.unclassified[0].reason, "File encoding failed");
  EXPECT_EQ(plan.unclassified[1].file_path, files[2].path);
  // Three files: folded into the group.
  EXPECT_EQ(plan.categories.at("工作办公").at(0).file_path, files[1].path);
  EXPECT_EQ(plan.total_files, 3u);
}

TEST(ClassifyByScheme, PlacesFilesAndBuildsIds) {
  auto e = std::make_shared<qv::test::WordEmbedder>();
  const std::vector<ListedFile> files = {
      {"/d/holiday beach.jpg", "holiday beach.jpg", "image"},
      {"/d/zzz.bin", "zzz.bin", "other"},
      {"/d/.git/HEAD", "HEAD", "other"},
  };
  Progress p;
  // Each line of the scheme is one category, with its name before the colon and descriptive words
  // after it. Both words of the first line occur in "holiday beach.jpg".
  auto plan = classify_by_scheme(files, "Trips: holiday beach\nTaxes: invoice", e, nullptr, p.fn());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->protected_items.size(), 1u);
  EXPECT_EQ(plan->total_files, 3u);
  const auto& trips = plan->categories.at("Trips");
  EXPECT_TRUE(trips[0].reason.starts_with("Keyword match (Match ")) << trips[0].reason;
  // A keyword hit guarantees at least 0.85, whatever the vectors say.
  EXPECT_GE(trips[0].confidence, 0.85f);
  EXPECT_EQ(trips[0].target_folder, "/d/Trips");
  // Ids count from zero in scheme order. "Taxes" would be custom:1, but a category without files
  // gets no entry.
  EXPECT_EQ(plan->category_ids.at("Trips"), "custom:0");
  EXPECT_EQ(plan->categories.count("Taxes"), 0u);
  EXPECT_EQ(plan->categories.at("待分类")[0].file_name, "zzz.bin");
  EXPECT_EQ(plan->category_ids.at("待分类"), "pending");
  // Two of three files: the one under .git is protected and set aside before encoding.
  EXPECT_EQ(p.phase("encode"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));

  // A scheme category named like the fallback keeps its own id.
  auto own = classify_by_scheme({files[1]}, "待分类\nOther", e, nullptr, {});
  ASSERT_TRUE(own);
  for (const auto& [key, id] : own->category_ids)
    if (key == "待分类") {
      EXPECT_EQ(id, "custom:0");
    }
}

TEST(ClassifyByScheme, FailuresAndEmptyInputs) {
  auto e = std::make_shared<qv::test::WordEmbedder>();
  // A scheme made only of separators counts as empty. The error comes even with no files, so the
  // scheme is checked before the list is looked at.
  EXPECT_EQ(qv::core::app_error_to_string(classify_by_scheme({}, " ,;\n", e, nullptr, {}).error()),
            "Classify scheme is empty. Please describe how you want to organize files first");
  // Scheme prototypes are embedded as queries and files as passages, so each side can be made to
  // fail on its own.
  e->fail_queries = true;
  EXPECT_EQ(qv::core::app_error_to_string(classify_by_scheme({}, "A", e, nullptr, {}).error()),
            "Failed to encode category prototypes: query model down");
  e->fail_queries = false;

  Progress p;
  auto empty = classify_by_scheme({}, "A", e, nullptr, p.fn());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ClassifyPlan{});
  auto protected_only = classify_by_scheme({{"/usr/bin/ls", "ls", "other"}}, "A", e, nullptr, p.fn());
  ASSERT_TRUE(protected_only);
  // With nothing placed the average is 0, not the NaN that dividing zero by zero would give.
  EXPECT_EQ(protected_only->confidence_avg, 0.0f);
  // The recorder is shared by both calls above, so this covers the empty list and the
  // protected-only list.
  EXPECT_TRUE(p.seen.empty());

  // Zero lets not even the first passage call through. The prototypes still succeed because they
  // use the query side.
  e->fail_passages_after = 0;
  auto failed = classify_by_scheme({{"/d/a.txt", "a.txt", "text"}}, "A\nB", e, nullptr, {});
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->unclassified.size(), 1u);
  EXPECT_EQ(failed->unclassified[0].reason, "File encoding failed");
  EXPECT_TRUE(failed->categories.empty());
}

// The bodies of ai_classify_files and ai_classify_custom, with the first root's index given.
class ClassifyCommands : public testing::Test {
 protected:
  qv::test::RecordingEventSink events;
  std::shared_ptr<qv::index::VectorIndex> root;
  // Reads root anew on each call, so a test can start without an index and set one later. While
  // root is null it stands for a missing model.
  qv::organize::FirstRootIndex first_root = [this] { return root; };
};

TEST_F(ClassifyCommands, ClassifyFilesRepliesWithThePlan) {
  auto r = qv::organize::classify_listed_files({{"/h/u/invoice.pdf", "invoice.pdf", "pdf"}}, "by-type", first_root,
                                               events);
  ASSERT_TRUE(r) << r.error().message;
  auto plan = json::parse(to_json_text(*r));
  EXPECT_EQ(plan["total_files"], 1);
  EXPECT_EQ(plan["categories"]["工作办公"][0]["reason"], "Filename keyword");
  // Rules alone settled the file, so no progress event was sent.
  EXPECT_TRUE(events.events().empty());

  qv::test::CommandHarness h;
  // A null strategy is accepted by the command, like a name it does not know.
  auto empty = h.ok("ai_classify_files", {{"files", json::array()}, {"strategy", nullptr}});
  EXPECT_EQ(empty["total_files"], 0);
  // A file in array form needs path, name and kind; this one has only two parts, and the error
  // must name the argument.
  auto bad = h.err("ai_classify_files", {{"files", json::array({json::array({"/a", "a"})})}});
  EXPECT_NE(bad.find("files"), std::string::npos) << bad;
}

TEST_F(ClassifyCommands, CustomWithIndexEmitsProgressAndWithoutModelRefuses) {
  const std::vector<qv::organize::ListedFile> files = {{"/h/u/a.txt", "a.txt", "text"}};
  // Without a model a custom scheme has no rules to fall back on, so this is an error where
  // classify_listed_files still gave a plan.
  auto r = qv::organize::classify_custom(files, "Only", first_root, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(qv::core::app_error_to_string(r.error()),
            "Semantic model not downloaded. Please download it in AI index settings first");

  qv::test::IndexFixture fx(false);
  root = fx.idx;
  r = qv::organize::classify_custom(files, "Only", first_root, events);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::parse(to_json_text(*r))["categories"]["Only"][0]["reason"], "Semantic match (Match 100%)");
  auto sent = events.events();
  // One file gives one report per phase, extraction first. The payloads are compared as text, so
  // the order of their keys matters too.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "classify-progress");
  EXPECT_EQ(sent[0].payload, R"({"processed":1,"total":1,"phase":"extract"})");
  EXPECT_EQ(sent[1].payload, R"({"processed":1,"total":1,"phase":"encode"})");
}

}  // namespace
