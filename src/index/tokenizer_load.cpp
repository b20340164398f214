// Reading tokenizer.json: each section into the stage that uses it; a section this reader does
// not support is an error rather than a silently different tokenisation.
#include <fcntl.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "index/tokenizer_stages.hpp"

namespace qv::index {

using namespace tokenizer_detail;

namespace {

using nlohmann::json;
using Impl = Tokenizer::Impl;

std::unexpected<core::AppErrorKind> Err(std::string text) {
  return std::unexpected(core::AppErrorKind::other(std::move(text)));
}

// Gives an empty string for a non-object or a missing "type", which the callers then handle as a
// kind of its own. A "type" that is not a string throws, and from_json turns that into an error.
std::string json_kind(const json& j) { return j.is_object() ? j.value("type", std::string{}) : std::string{}; }

// Sequences nest sequences, and each level is read by one more call: a file nested deeper than
// any real tokenizer is (they nest two or three levels) is refused before it can use up the stack.
constexpr int kMaxSequenceDepth = 64;

std::unexpected<core::AppErrorKind> too_deep(const char* what) {
  return Err(fmt::format("{} Sequence nested deeper than {} levels", what, kMaxSequenceDepth));
}

// Appends the steps to t.normalizer in file order. Nested sequences are flattened by the
// recursion, so normalize later walks one plain list.
core::Result<void> read_normalizer(const json& j, Impl& t, int depth = 0) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  if (kind == "Sequence") {
    // The outermost sequence has depth 0, so 64 nested sequences are read and the 65th is refused.
    if (depth >= kMaxSequenceDepth) return too_deep("normalizer");
    if (!j.contains("normalizers") || !j["normalizers"].is_array()) return Err("Sequence normalizer without a list");
    for (const auto& n : j["normalizers"]) {
      QV_TRY(read_normalizer(n, t, depth + 1));
    }
    return {};
  }
  if (kind == "Precompiled") {
    // The two branches differ in value category, so the result is a temporary; binding it to a
    // const reference keeps it alive to the end of the block.
    const json& cm = j.contains("precompiled_charsmap") ? j["precompiled_charsmap"] : json();
    if (cm.is_null()) return {};  // an empty map normalises nothing
    if (!cm.is_string()) return Err("precompiled_charsmap is not a string");
    auto map = QV_TRY(read_charsmap(cm.get_ref<const std::string&>()));
    // read_charsmap returns null for an empty table, and then no step is added, so a
    // PrecompiledStep made here has a map to call.
    if (map) t.normalizer.emplace_back(PrecompiledStep{std::move(map)});
    return {};
  }
  if (kind == "Replace") {
    if (!j.contains("pattern") || !j["pattern"].is_object() || !j.contains("content") || !j["content"].is_string()) {
      return Err("Replace normalizer needs a pattern and a content");
    }
    const json& p = j["pattern"];
    std::string to = j["content"];
    if (p.contains("String") && p["String"].is_string()) {
      t.normalizer.emplace_back(ReplaceStringStep{p["String"], to});
      return {};
    }
    if (p.contains("Regex") && p["Regex"].is_string()) {
      // The pattern is compiled here once, so a bad expression fails the load rather than a later
      // encode.
      Pattern pat = QV_TRY(Pattern::make(p["Regex"]));
      t.normalizer.emplace_back(ReplaceRegexStep{std::move(pat), to});
      return {};
    }
    return Err("Replace pattern must be String or Regex");
  }
  if (kind == "Strip") {
    StripStep s;
    // With both fields absent only the right end is stripped.
    s.left = j.value("strip_left", false);
    s.right = j.value("strip_right", true);
    t.normalizer.emplace_back(s);
    return {};
  }
  return Err(fmt::format("unsupported normalizer type {:?}", kind));
}

core::Result<void> read_pre_tokenizer(const json& j, Impl& t, int depth = 0) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  // A sequence of one element means the same as the element and is unwrapped. A sequence of any
  // other length falls through to the unsupported-type error below.
  if (kind == "Sequence" && j.contains("pretokenizers") && j["pretokenizers"].is_array() &&
      j["pretokenizers"].size() == 1) {
    if (depth >= kMaxSequenceDepth) return too_deep("pre_tokenizer");
    return read_pre_tokenizer(j["pretokenizers"][0], t, depth + 1);
  }
  if (kind != "Metaspace") return Err(fmt::format("unsupported pre_tokenizer type {:?}", kind));
  Metaspace m;
  if (j.contains("replacement")) {
    if (!j["replacement"].is_string()) return Err("Metaspace replacement is not a string");
    m.replacement = j["replacement"];
    size_t n = 0;
    // decode_at stores the byte length of the first character in n, and the comma expression then
    // compares it with the whole string. The three-byte "▁" gives n = 3 and passes; "ab" gives n =
    // 1 against size 2 and is refused. The emptiness and UTF-8 tests must come first, since
    // decoding needs a well-formed character.
    if (m.replacement.empty() || !core::is_valid_utf8(m.replacement) ||
        (decode_at(m.replacement, 0, &n), n != m.replacement.size())) {
      return Err("Metaspace replacement must be one character");
    }
  }
  // A string prepend_scheme takes precedence over add_prefix_space. When neither field is present,
  // the default of Metaspace stands.
  if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
    std::string s = j["prepend_scheme"];
    if (s == "always") {
      m.prepend = PrependScheme::Always;
    } else if (s == "first") {
      m.prepend = PrependScheme::First;
    } else if (s == "never") {
      m.prepend = PrependScheme::Never;
    } else {
      return Err(fmt::format("unknown prepend_scheme {:?}", s));
    }
  } else if (j.contains("add_prefix_space")) {
    m.prepend = j.value("add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
  }
  m.split = j.value("split", true);
  t.metaspace = m;
  return {};
}

// A non-negative integer, however the JSON reader stored it.
bool is_count(const json& j) { return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0); }

// The is_count test comes first because get would convert a fraction or a negative number without
// complaint, so 3.7 would pass as id 3. The range test then refuses 4294967296, which would wrap
// to 0 in 32 bits.
core::Result<uint32_t> read_u32(const json& j, const char* what) {
  if (!is_count(j) || j.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return Err(fmt::format("{} is not a valid id", what));
  }
  return j.get<uint32_t>();
}

// Reduces each supported kind to one list of pieces in t.single_template, so that post-processing
// has a single form to apply. A null section leaves has_post_processor untouched.
core::Result<void> read_post_processor(const json& j, PostProcessing& t) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  t.has_post_processor = true;
  if (kind == "TemplateProcessing") {
    if (!j.contains("single") || !j["single"].is_array()) return Err("TemplateProcessing needs a single template");
    // Only the template for a single sequence is read; the special token table resolves the names
    // used in it.
    const json& specials = j.contains("special_tokens") ? j["special_tokens"] : json::object();
    for (const auto& item : j["single"]) {
      TemplatePiece p;
      if (item.contains("Sequence")) {
        p.is_sequence = true;
        p.type_id = item["Sequence"].value("type_id", 0u);
      } else if (item.contains("SpecialToken")) {
        const json& st = item["SpecialToken"];
        std::string name = st.value("id", std::string{});
        p.type_id = st.value("type_id", 0u);
        // The name must resolve to a list of ids here, because the piece keeps only the numbers.
        // One name may stand for several ids, which stay together in one piece in file order.
        if (!specials.contains(name) || !specials[name].contains("ids") || !specials[name]["ids"].is_array()) {
          return Err(fmt::format("missing special token {:?} in the template", name));
        }
        for (const auto& id : specials[name]["ids"]) {
          p.ids.push_back(QV_TRY(read_u32(id, "special token id")));
        }
      } else {
        return Err("unknown template piece");
      }
      t.single_template.push_back(std::move(p));
    }
    return {};
  }
  if (kind == "RobertaProcessing" || kind == "BertProcessing") {
    auto token_id = [&](const char* key) -> core::Result<uint32_t> {
      // The value is a two-element array whose second element is the id; the first is not looked
      // at.
      if (!j.contains(key) || !j[key].is_array() || j[key].size() != 2) return Err(fmt::format("{} needs {}", kind, key));
      return read_u32(j[key][1], key);
    };
    uint32_t cls = QV_TRY(token_id("cls"));
    uint32_t sep = QV_TRY(token_id("sep"));
    // The fields of each piece are is_sequence, ids and type_id. With cls 0 and sep 2, a text
    // encoded as 5 6 is laid out as 0 5 6 2, all of type 0.
    t.single_template = {{false, {cls}, 0}, {true, {}, 0}, {false, {sep}, 0}};
    return {};
  }
  return Err(fmt::format("unsupported post_processor type {:?}", kind));
}

// A token's id is its position in the vocab array, so scores, piece_ids and the trie must all be
// filled from the same index.
core::Result<void> read_model(const json& j, UnigramModel& t) {
  if (!j.is_object()) return Err("model is missing");
  std::string kind = json_kind(j);
  // A model without a type is read as Unigram and has to pass the vocab checks below.
  if (!kind.empty() && kind != "Unigram") return Err(fmt::format("unsupported model type {:?}", kind));
  if (!j.contains("vocab") || !j["vocab"].is_array()) return Err("Unigram model without a vocab");
  const json& vocab = j["vocab"];
  if (vocab.empty()) return Err("Unigram model with an empty vocab");
  // Ids are array positions held in uint32_t; this cap also keeps each of them within 31 bits.
  if (vocab.size() > std::numeric_limits<uint32_t>::max() / 2) return Err("vocab too large");
  t.vocab = vocab.size();
  t.scores.resize(vocab.size());
  std::vector<std::pair<std::string, uint32_t>> pieces;
  pieces.reserve(vocab.size());
  double min_score = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < vocab.size(); ++i) {
    const json& e = vocab[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      return Err(fmt::format("vocab entry {} is not [piece, score]", i));
    }
    const std::string& piece = e[0].get_ref<const std::string&>();
    double score = e[1].get<double>();
    t.scores[i] = score;
    min_score = std::min(min_score, score);
    t.piece_ids[piece] = static_cast<uint32_t>(i);  // a repeated piece maps to its last id
    // An empty piece keeps its id and score, so later positions do not shift, but it stays out of
    // the trie, where it would match without consuming text.
    if (!piece.empty()) pieces.emplace_back(piece, static_cast<uint32_t>(i));
  }
  // The stable sort leaves equal pieces in vocab order, so the last one met in the loop below has
  // the highest id. If "a" stands at 3 and at 7, the trie gets 7, the same answer piece_ids gives.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last id of equal pieces, like the lookup map.
  std::vector<std::pair<std::string, uint32_t>> unique;
  unique.reserve(pieces.size());
  for (auto& p : pieces) {
    if (!unique.empty() && unique.back().first == p.first) {
      unique.back().second = p.second;
    } else {
      unique.push_back(std::move(p));
    }
  }
  t.trie.build(unique);
  // Puts an unknown 10 below the worst piece: if the lowest score is -15.5, unknowns score -25.5.
  t.unk_score = min_score - 10.0;
  if (j.contains("unk_id") && !j["unk_id"].is_null()) {
    uint32_t u = QV_TRY(read_u32(j["unk_id"], "unk_id"));
    // Valid ids run from 0 to vocab.size() - 1, so a vocab of 100 entries refuses 100. Without the
    // test the id would point past the scores.
    if (u >= vocab.size()) return Err("unk_id is outside the vocab");
    t.unk_id = u;
  }
  t.byte_fallback = j.value("byte_fallback", false);
  return {};
}

core::Result<void> read_added_tokens(const json& j, Impl& t) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Err("added_tokens is not a list");
  for (const auto& e : j) {
    AddedToken a;
    // A missing id becomes a JSON null, which read_u32 refuses, so absent and malformed ids share
    // one error.
    a.id = QV_TRY(read_u32(e.value("id", json()), "added token id"));
    if (!e.contains("content") || !e["content"].is_string()) return Err("added token without content");
    a.content = e["content"];
    a.single_word = e.value("single_word", false);
    a.lstrip = e.value("lstrip", false);
    a.rstrip = e.value("rstrip", false);
    // Without an explicit setting, special tokens are matched in the raw text and the others in
    // normalized text. The flag picks the list, and encode searches the two lists at different
    // stages.
    a.normalized = e.value("normalized", !e.value("special", false));
    (a.normalized ? t.added_normalized : t.added).push_back(std::move(a));
  }
  return {};
}

core::Result<void> read_truncation(const json& j, PostProcessing& t) {
  if (j.is_null()) return {};
  Truncation tr;
  if (!j.contains("max_length") || !is_count(j["max_length"])) return Err("truncation needs max_length");
  tr.max_length = j["max_length"].get<size_t>();
  // Only the exact word "Left" selects the left side; other strings count as right.
  tr.from_left = j.value("direction", std::string("Right")) == "Left";
  t.truncation = tr;
  return {};
}

core::Result<void> read_padding(const json& j, PostProcessing& t) {
  if (j.is_null()) return {};
  Padding p;
  // An absent strategy is treated as "BatchLongest", which leaves p.fixed at its default; an
  // object with a "Fixed" count sets it.
  const json& s = j.contains("strategy") ? j["strategy"] : json("BatchLongest");
  if (s.is_object() && s.contains("Fixed") && is_count(s["Fixed"])) {
    p.fixed = s["Fixed"].get<size_t>();
  } else if (!(s.is_string() && s == "BatchLongest")) {
    return Err("unknown padding strategy");
  }
  p.left = j.value("direction", std::string("Right")) == "Left";
  // A null or otherwise unusable multiple is ignored, not refused as an unknown strategy is.
  if (j.contains("pad_to_multiple_of") && is_count(j["pad_to_multiple_of"])) {
    p.multiple_of = j["pad_to_multiple_of"].get<size_t>();
  }
  p.pad_id = QV_TRY(read_u32(j.value("pad_id", json(0)), "pad_id"));
  p.pad_type_id = QV_TRY(read_u32(j.value("pad_type_id", json(0)), "pad_type_id"));
  t.padding = p;
  return {};
}

}  // namespace

core::Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("the file is not valid JSON");
  if (!j.is_object()) return Err("the file does not hold a JSON object");
  auto impl = std::make_unique<Impl>();
  // json::value throws when a field is present with the wrong type, for example "split": "yes".
  // The readers rely on this block to turn that into an error result.
  try {
    auto field = [&](const char* k) -> const json& {
      // An absent section reads as null, which every reader except read_model accepts as "not
      // configured". The object is static because the lambda returns a reference to it.
      static const json null_value;
      return j.contains(k) ? j[k] : null_value;
    };
    // The sections fill a private Impl that is dropped at the first error, so a half-loaded
    // tokenizer is not returned.
    QV_TRY(read_model(field("model"), impl->model));
    QV_TRY(read_added_tokens(field("added_tokens"), *impl));
    QV_TRY(read_normalizer(field("normalizer"), *impl));
    QV_TRY(read_pre_tokenizer(field("pre_tokenizer"), *impl));
    QV_TRY(read_post_processor(field("post_processor"), impl->post));
    QV_TRY(read_truncation(field("truncation"), impl->post));
    QV_TRY(read_padding(field("padding"), impl->post));
  } catch (const std::exception& e) {
    return Err(std::string("malformed tokenizer: ") + e.what());
  }
  return std::make_shared<const Tokenizer>(std::move(impl));
}

// Errors of opening and reading carry the path in front; errors of the content come from from_json
// without it.
core::Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_file(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f) {
    const int err = f.error().os_error;
    if (err == EISDIR || err == EINVAL) return Err(fmt::format("{}: not a regular file", path.string()));
    return Err(fmt::format("{}: {}", path.string(), core::errno_text(err)));
  }
  // Reads through the descriptor already opened, so the path is not looked up a second time.
  auto data = core::read_up_to(f->fd.get(), f->size);
  if (!data) return Err(fmt::format("{}: {}", path.string(), core::errno_text(data.error().os_error)));
  return from_json(*data);
}

}  // namespace qv::index
