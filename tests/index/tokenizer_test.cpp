#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>

#include <iostream>
#include <sstream>
#include <thread>

#include "index/embed_fixtures.hpp"
#include "index/tokenizer.hpp"

namespace qv::index {
namespace {

using core::json;
using test::embed_fixture;
using test::tokenizer_json;

std::shared_ptr<const Tokenizer> load(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t ? *t : nullptr;
}

const std::shared_ptr<const Tokenizer>& fixture_tokenizer() {
  static auto t = load(tokenizer_json());
  return t;
}

std::vector<uint32_t> ids_of(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
  return e ? e->ids : std::vector<uint32_t>{};
}

uint32_t piece_id(const std::string& piece) {
  const auto& vocab = tokenizer_json()["model"]["vocab"];
  for (size_t i = 0; i < vocab.size(); ++i) {
    if (vocab[i][0] == piece) return static_cast<uint32_t>(i);
  }
  ADD_FAILURE() << "no piece " << piece;
  return 0;
}

struct Line {
  std::string text;
  std::vector<uint32_t> ids;
};

std::vector<Line> reference_lines() {
  std::istringstream texts(test::read_file(embed_fixture("tokenizer_lines.txt")));
  std::istringstream ids(test::read_file(embed_fixture("tokenizer_lines.ids")));
  std::vector<Line> out;
  std::string t, i;
  while (std::getline(texts, t) && std::getline(ids, i)) {
    Line l{t, {}};
    std::istringstream is(i);
    for (uint32_t v; is >> v;) l.ids.push_back(v);
    out.push_back(std::move(l));
  }
  return out;
}

// Where tokenizer.json's rules and the reference encoder part ways on purpose:
// - A grapheme cluster of 6 bytes or more is normalised character by character, so a half-width
//   kana followed by a half-width sound mark (U+FF9E, U+FF9F) is not composed as the reference
//   composes it.
// - The reference strips whitespace at the end of the normalised text; tokenizer.json keeps it,
//   so a line ending in a character that normalises to a space gets a final word marker.
bool half_width_kana_with_sound_mark(const std::string& s) {
  for (const char* mark : {"\xEF\xBE\x9E", "\xEF\xBE\x9F"}) {  // U+FF9E, U+FF9F
    for (size_t p = s.find(mark); p != std::string::npos; p = s.find(mark, p + 1)) {
      if (p >= 3 && s.compare(p - 3, 2, "\xEF\xBD") >= 0 && s.compare(p - 3, 2, "\xEF\xBE") <= 0) return true;
    }
  }
  return false;
}

TEST(Tokenizer, MatchesTheReferenceEncoderOnMultilingualLines) {
  auto lines = reference_lines();
  ASSERT_GE(lines.size(), 5000u);
  const auto& tok = *fixture_tokenizer();
  const std::string zwsp = "\xE2\x80\x8B";
  size_t differing = 0, kana = 0, trailing = 0;
  for (const auto& l : lines) {
    auto got = ids_of(tok, l.text);
    if (got == l.ids) continue;
    if (half_width_kana_with_sound_mark(l.text)) {
      ++kana;
      continue;
    }
    if (l.text.ends_with(zwsp)) {
      // Exactly one extra word marker before </s>.
      auto want = l.ids;
      want.insert(want.end() - 1, piece_id("\u2581"));
      EXPECT_EQ(got, want) << l.text;
      ++trailing;
      continue;
    }
    if (++differing <= 10) {
      ADD_FAILURE() << "line: " << l.text << "\n got " << testing::PrintToString(got) << "\nwant "
                    << testing::PrintToString(l.ids);
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << lines.size() << " lines";
  std::cout << lines.size() << " lines, " << kana << " differ by half-width sound marks, " << trailing
            << " by a final space\n";
}

TEST(Tokenizer, ReadsBothMetaspaceFormsAndTheirPrependSchemes) {
  json newer = tokenizer_json();
  newer["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"},
                            {"split", true}};
  json first = newer;
  first["pre_tokenizer"]["prepend_scheme"] = "first";
  json never = newer;
  never["pre_tokenizer"]["prepend_scheme"] = "never";
  json unsplit = newer;
  unsplit["pre_tokenizer"]["split"] = false;

  const std::string text = "Search results are sorted";
  auto base = ids_of(*fixture_tokenizer(), text);
  EXPECT_EQ(ids_of(*load(newer), text), base);
  EXPECT_EQ(ids_of(*load(first), text), base);
  // Without the leading word marker the first word is spelt differently.
  EXPECT_NE(ids_of(*load(never), text), base);
  // "first" adds the marker only at the very start of the input, not after an added token.
  EXPECT_EQ(ids_of(*load(first), "<s>Search"), ids_of(*load(never), "<s>Search"));
  EXPECT_NE(ids_of(*load(newer), "<s>Search"), ids_of(*load(never), "<s>Search"));
  // Unsplit, pieces may span word boundaries, but a single word is unchanged.
  EXPECT_EQ(ids_of(*load(unsplit), "Search"), ids_of(*fixture_tokenizer(), "Search"));
}

TEST(Tokenizer, AddedTokensAreFoundInTheRawText) {
  const auto& tok = *fixture_tokenizer();
  uint32_t mask = static_cast<uint32_t>(tokenizer_json()["model"]["vocab"].size() - 1);
  auto plain = ids_of(tok, "hello", false);
  // <mask> strips the whitespace on its left; <s> inside text is the special token itself.
  auto with_mask = ids_of(tok, "hello   <mask>", false);
  std::vector<uint32_t> want = plain;
  want.push_back(mask);
  EXPECT_EQ(with_mask, want);
  auto with_s = ids_of(tok, "<s>hello", false);
  ASSERT_FALSE(with_s.empty());
  EXPECT_EQ(with_s.front(), 0u);
  EXPECT_EQ(std::vector<uint32_t>(with_s.begin() + 1, with_s.end()), plain);
  // Many tokens of different kinds in one long text, each found in its place.
  std::string many;
  std::vector<uint32_t> want_many;
  for (int i = 0; i < 500; ++i) {
    many += i % 2 ? "hello<s>" : "hello </s>";
    want_many.insert(want_many.end(), plain.begin(), plain.end());
    if (i % 2 == 0) want_many.push_back(piece_id("\u2581"));
    want_many.push_back(i % 2 ? 0 : 2);
  }
  EXPECT_EQ(ids_of(tok, many, false), want_many);
}

TEST(Tokenizer, UnknownCharactersFuseIntoOneUnknownToken) {
  const auto& tok = *fixture_tokenizer();
  // Characters that the training text never holds.
  auto ids = ids_of(tok, "\xF0\x9F\xA6\xA9\xF0\x9F\xA7\xAC\xF0\x9F\xAA\x90", false);  // three rare emoji
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 3u), 1) << testing::PrintToString(ids);
}

TEST(Tokenizer, TruncationAndPaddingSections) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "report folder ";
  auto full = ids_of(*fixture_tokenizer(), long_text);
  ASSERT_GT(full.size(), 600u);

  struct Case {
    const char* name;
    json truncation, padding;
    std::string text;
    size_t want_len;
    std::vector<uint32_t> want_head, want_tail;  // checked against the start and end of ids
    size_t want_real;                             // tokens with attention 1
  };
  std::vector<Case> cases = {
      {"right truncation keeps the specials", {{"max_length", 512}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}},
       nullptr, long_text, 512, {0, full[1]}, {full[510], 2}, 512},
      {"left truncation keeps the end", {{"max_length", 10}, {"direction", "Left"}}, nullptr, long_text, 10, {0}, {full[full.size() - 2], 2}, 10},
      {"fixed padding", nullptr, {{"strategy", {{"Fixed", 16}}}, {"pad_id", 1}, {"pad_type_id", 0}, {"direction", "Right"}},
       "report", 16, {0}, {1, 1}, ids_of(*fixture_tokenizer(), "report").size()},
      {"batch longest is a no-op for one text", nullptr, {{"strategy", "BatchLongest"}, {"pad_id", 1}},
       "report", ids_of(*fixture_tokenizer(), "report").size(), {0}, {2}, ids_of(*fixture_tokenizer(), "report").size()},
      {"pad to a multiple, on the left", nullptr, {{"strategy", "BatchLongest"}, {"pad_id", 1}, {"pad_to_multiple_of", 8}, {"direction", "Left"}},
       "report", 8, {1}, {2}, ids_of(*fixture_tokenizer(), "report").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = tokenizer_json();
    j["truncation"] = c.truncation;
    j["padding"] = c.padding;
    auto e = load(j)->encode(c.text, true);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->ids.size(), c.want_len);
    EXPECT_EQ(e->type_ids.size(), c.want_len);
    EXPECT_EQ(std::vector<uint32_t>(e->ids.begin(), e->ids.begin() + c.want_head.size()), c.want_head);
    EXPECT_EQ(std::vector<uint32_t>(e->ids.end() - c.want_tail.size(), e->ids.end()), c.want_tail);
    EXPECT_EQ(static_cast<size_t>(std::count(e->attention_mask.begin(), e->attention_mask.end(), 1u)), c.want_real);
  }
}

TEST(Tokenizer, OtherNormalisersAndProcessors) {
  const std::string text = "  Report   folder  ";
  json strip = tokenizer_json();
  strip["normalizer"]["normalizers"].push_back({{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}});
  EXPECT_EQ(ids_of(*load(strip), text), ids_of(*fixture_tokenizer(), "Report folder"));

  json replace = tokenizer_json();
  replace["normalizer"]["normalizers"].push_back(
      {{"type", "Replace"}, {"pattern", {{"String", "folder"}}}, {"content", "report"}});
  EXPECT_EQ(ids_of(*load(replace), "report folder"), ids_of(*fixture_tokenizer(), "report report"));

  json roberta = tokenizer_json();
  roberta["post_processor"] = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}},
                               {"trim_offsets", true}, {"add_prefix_space", true}};
  EXPECT_EQ(ids_of(*load(roberta), "report"), ids_of(*fixture_tokenizer(), "report"));

  json bytes = tokenizer_json();
  bytes["model"]["byte_fallback"] = true;
  bytes["model"]["vocab"].push_back({"<0xF0>", -20.0});
  bytes["model"]["vocab"].push_back({"<0x9F>", -20.0});
  bytes["model"]["vocab"].push_back({"<0xA6>", -20.0});
  bytes["model"]["vocab"].push_back({"<0xA9>", -20.0});
  size_t n = bytes["model"]["vocab"].size();
  auto ids = ids_of(*load(bytes), "\xF0\x9F\xA6\xA9", false);  // one emoji missing from the vocab
  std::vector<uint32_t> tail(ids.end() - 4, ids.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{uint32_t(n - 4), uint32_t(n - 3), uint32_t(n - 2), uint32_t(n - 1)}));
}

TEST(Tokenizer, OddInputIsEncodedNotRefused) {
  const auto& tok = *fixture_tokenizer();
  EXPECT_EQ(ids_of(tok, ""), (std::vector<uint32_t>{0, 2}));
  // Ill-formed UTF-8 reads as U+FFFD; nothing is dropped silently or read out of bounds.
  EXPECT_EQ(ids_of(tok, "ab\xFF" "cd"), ids_of(tok, "ab\xEF\xBF\xBD" "cd"));
  EXPECT_EQ(ids_of(tok, "\xE4\xB8"), ids_of(tok, "\xEF\xBF\xBD"));
  auto nul = tok.encode(std::string_view("a\0b", 3), true);
  EXPECT_TRUE(nul.has_value());
}

// The fixture with `levels` Sequence steps around its own `section`, each holding the next;
// written as text, since a value that deep is more than the JSON writer's recursion would take.
std::string nested(const std::string& section, int levels) {
  json j = tokenizer_json();
  const std::string inner = j[section].dump();
  j[section] = "@nested@";
  std::string text = j.dump();
  const std::string open = R"({"type":"Sequence",")" + std::string(section == "normalizer" ? "normalizers" : "pretokenizers") + R"(":[)";
  std::string deep;
  deep.reserve(levels * (open.size() + 2) + inner.size());
  for (int i = 0; i < levels; ++i) deep += open;
  deep += inner;
  for (int i = 0; i < levels; ++i) deep += "]}";
  text.replace(text.find("\"@nested@\""), 10, deep);
  return text;
}

TEST(Tokenizer, SequencesNestedAsDeepAsAllowedRead) {
  for (const char* section : {"normalizer", "pre_tokenizer"}) {
    auto t = Tokenizer::from_json(nested(section, 60));
    ASSERT_TRUE(t.has_value()) << section << ": " << t.error().message;
    EXPECT_EQ(ids_of(**t, "Report on the quarterly budget"), ids_of(*fixture_tokenizer(), "Report on the quarterly budget"));
  }
}

TEST(Tokenizer, LoadErrorsAreReported) {
  auto with = [](auto edit) {
    json j = tokenizer_json();
    edit(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // part of the error text
  };
  std::vector<Case> cases = {
      {"not json", "{\"model\": ", "not valid JSON"},
      {"no model", "{}", "model is missing"},
      {"other model", with([](json& j) { j["model"]["type"] = "BPE"; }), "unsupported model type"},
      {"bad vocab entry", with([](json& j) { j["model"]["vocab"][5] = "x"; }), "vocab entry 5"},
      {"unk id outside", with([](json& j) { j["model"]["unk_id"] = 10000000; }), "unk_id"},
      {"bad regex", with([](json& j) { j["normalizer"]["normalizers"][1]["pattern"]["Regex"] = "(("; }), "invalid regex"},
      {"bad base64", with([](json& j) { j["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "abc"; }), "base64"},
      {"short charsmap", with([](json& j) { j["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "AAAA"; }), "too short"},
      {"charsmap size past the end", with([](json& j) { j["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "/////w=="; }), "trie size"},
      {"unknown normalizer", with([](json& j) { j["normalizer"] = {{"type", "Fancy"}}; }), "unsupported normalizer"},
      {"unknown pre-tokenizer", with([](json& j) { j["pre_tokenizer"] = {{"type", "Fancy"}}; }), "unsupported pre_tokenizer"},
      {"template without its token", with([](json& j) { j["post_processor"]["special_tokens"].erase("</s>"); }), "missing special token"},
      {"wrongly typed field", with([](json& j) { j["added_tokens"][0]["content"] = 5; }), "without content"},
      {"normalizers nested past the limit", nested("normalizer", 65), "normalizer Sequence nested deeper than 64 levels"},
      // Deep enough to use up the stack of a reader that follows every level.
      {"normalizers nested 50000 deep", nested("normalizer", 50000), "normalizer Sequence nested deeper than 64 levels"},
      {"pre-tokenizers nested past the limit", nested("pre_tokenizer", 65),
       "pre_tokenizer Sequence nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.text);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().message.find(c.want), std::string::npos) << c.name << ": " << t.error().message;
  }
  test::TempDir dir;
  EXPECT_FALSE(Tokenizer::from_file(dir / "missing.json").has_value());
  EXPECT_FALSE(Tokenizer::from_file(dir.path()).has_value());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = Tokenizer::from_file(dir / "fifo");  // must not block waiting for a writer
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().message.find("not a regular file"), std::string::npos);
}

// A hand-made charsmap: one key "a" whose replacement is the byte 0xFF (not UTF-8).
std::string charsmap_mapping_a_to_invalid_utf8() {
  std::vector<uint32_t> units(98, 0);
  units[97] = 0x61u | (1u << 8) | (1u << 10);  // label 'a', has a leaf, offset 1 -> leaf at 96
  units[96] = 0;                               // the leaf: replacement at offset 0
  std::string blob(4, '\0');
  uint32_t bytes = static_cast<uint32_t>(units.size() * 4);
  std::memcpy(blob.data(), &bytes, 4);
  blob.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
  blob += std::string("\xFF\0", 2);
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

TEST(Tokenizer, HostileFilesNeitherCrashNorLeakInvalidText) {
  // A piece far longer than any real one.
  json long_piece = tokenizer_json();
  long_piece["model"]["vocab"].push_back({std::string(300000, 'q'), -1.0});
  auto t = load(long_piece);
  ASSERT_TRUE(t);
  EXPECT_EQ(ids_of(*t, "report"), ids_of(*fixture_tokenizer(), "report"));

  // Replacement text that is not UTF-8 is read as U+FFFD.
  json bad_map = tokenizer_json();
  bad_map["normalizer"]["normalizers"][0]["precompiled_charsmap"] = charsmap_mapping_a_to_invalid_utf8();
  bad_map["model"]["vocab"].push_back({"\u2581\uFFFD", -1.0});
  uint32_t replacement_piece = static_cast<uint32_t>(bad_map["model"]["vocab"].size() - 1);
  auto m = load(bad_map);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids_of(*m, "a"), (std::vector<uint32_t>{0, replacement_piece, 2}));
}

// Also built with ThreadSanitizer by scripts/test.d: one tokenizer shared by many threads with no
// lock, as the embedding engine uses it.
TEST(TokenizerThreads, SharedTokenizerEncodesOnManyThreads) {
  auto lines = reference_lines();
  lines.resize(std::min<size_t>(lines.size(), 800));
  const auto tok = fixture_tokenizer();
  std::vector<std::vector<uint32_t>> want;
  for (const auto& l : lines) want.push_back(ids_of(*tok, l.text));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < lines.size() * 2; i += 3) {
        size_t k = i % lines.size();
        auto e = tok->encode(lines[k].text, true);
        if (!e || e->ids != want[k]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace qv::index
