#pragma once
// A deterministic stand-in for the embedding engine and a helper that opens an index in a
// temporary root.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "index/vector_store.hpp"
#include "support/test_support.hpp"

namespace qv::test {

// Each word (ASCII letters and digits, lower-cased) or other character adds 1 at a hashed
// position; the result is normalised. Equal texts give equal vectors; texts sharing words are close.
class WordEmbedder : public index::TextEmbedder {
 public:
  std::vector<std::size_t> passage_calls;  // batch size of each call
  std::vector<std::string> passages_seen;
  int fail_passages_after = -1;  // calls that succeed before every later call fails
  bool fail_queries = false;

  static std::vector<float> vec(std::string_view text) {
    std::vector<float> v(index::VECTOR_DIM, 0.0f);
    std::string word;
    auto add = [&](std::string_view w) {
      std::uint32_t h = 2166136261u;
      for (unsigned char c : w) h = (h ^ c) * 16777619u;
      v[h % v.size()] += 1.0f;
    };
    for (std::size_t i = 0; i <= text.size(); ++i) {
      unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
      if (std::isalnum(c)) {
        word.push_back(static_cast<char>(std::tolower(c)));
        continue;
      }
      if (!word.empty()) add(word), word.clear();
      if (c >= 0x80) {  // each non-ASCII character on its own
        std::size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        add(text.substr(i, n));
        i += n - 1;
      }
    }
    float n = 0;
    for (float x : v) n += x * x;
    n = std::max(std::sqrt(n), 1e-8f);
    for (float& x : v) x /= n;
    return v;
  }

  qv::core::Result<std::vector<float>> embed_query(std::string_view text) override {
    if (fail_queries) return std::unexpected(core::AppErrorKind::other("query model down"));
    return vec(text);
  }
  qv::core::Result<std::vector<std::vector<float>>> embed_passages(
      const std::vector<std::string>& texts) override {
    if (fail_passages_after >= 0 && static_cast<int>(passage_calls.size()) >= fail_passages_after)
      return std::unexpected(core::AppErrorKind::other("passage model down"));
    passage_calls.push_back(texts.size());
    passages_seen.insert(passages_seen.end(), texts.begin(), texts.end());
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vec(t));
    return out;
  }
};

inline index::ModelStep step_of(std::shared_ptr<index::TextEmbedder> e) {
  return [e]() -> core::Result<std::shared_ptr<index::TextEmbedder>> { return e; };
}

struct IndexFixture {
  TempDir root;
  std::shared_ptr<WordEmbedder> embedder = std::make_shared<WordEmbedder>();
  index::IndexHandle idx;

  explicit IndexFixture(bool use_int8 = true) {
    auto r = index::open_vector_index(root.path() / index::kIndexDbName, step_of(embedder), use_int8);
    if (!r) throw std::runtime_error(r.error().message);
    idx = *r;
  }
  std::filesystem::path db_path() const { return root.path() / index::kIndexDbName; }
  std::filesystem::path file(const std::string& name, std::string_view content) const {
    auto p = root.path() / name;
    write_file(p, content);
    return p;
  }
  // Runs SQL on the write connection and returns the first column of every row as text.
  std::vector<std::string> sql(const std::string& q) {
    std::lock_guard lock(idx->conn.mu);
    auto st = idx->conn.value.prepare(q);
    if (!st) throw std::runtime_error(st.error().message + " in " + q);
    std::vector<std::string> out;
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) out.emplace_back(st->type(0) == SQLITE_NULL ? "NULL" : st->text(0));
    if (rc != SQLITE_DONE) throw std::runtime_error(idx->conn.value.errmsg() + " in " + q);
    return out;
  }
  // Inserts one chunk row directly, bypassing the writer.
  void put_chunk(const std::string& path, int chunk_index, const std::string& blob, const std::string& text) {
    static const char* d = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : blob) hex += {d[c >> 4], d[c & 15]};
    sql("INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at,"
        " chunk_text) VALUES ('" + path + "', " + std::to_string(chunk_index) + ", x'" + hex + "', 'h', 1, 1, 1, '" +
        text + "')");
  }
  std::string one(const std::string& q) {
    auto r = sql(q);
    return r.empty() ? "" : r.front();
  }
};

}  // namespace qv::test
