// The Unigram model: the piece trie and the best segmentation of a word.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "index/tokenizer_stages.hpp"

namespace qv::index::tokenizer_detail {

// Built with an explicit work list: a file may hold pieces of any length, and a recursion as
// deep as the longest piece could overflow the stack.
void PieceTrie::build(const std::vector<std::pair<std::string, uint32_t>>& v) {
  nodes_.assign(1, Node{});
  edges_.clear();
  struct Work {
    uint32_t node;
    size_t lo, hi, depth;
  };
  std::vector<Work> work = {{0, 0, v.size(), 0}};
  std::vector<std::pair<size_t, size_t>> groups;
  while (!work.empty()) {
    // The binding is a copy, so it stays valid after the pop and the pushes below.
    auto [node, lo, hi, depth] = work.back();
    work.pop_back();
    // A piece sorts before its own extensions, so one that ends at this depth can only be first in
    // the range, and without repeats there is just one.
    if (lo < hi && v[lo].first.size() == depth) {
      nodes_[node].id = v[lo].second;
      ++lo;
    }
    // Group the rest by the byte at `depth`; the list is sorted, so groups are contiguous.
    groups.clear();
    for (size_t i = lo; i < hi;) {
      unsigned char c = static_cast<unsigned char>(v[i].first[depth]);
      size_t j = i + 1;
      while (j < hi && static_cast<unsigned char>(v[j].first[depth]) == c) ++j;
      groups.emplace_back(i, j);
      i = j;
    }
    bool dense = depth == 0;
    // The edges of a node are appended in one go, with no child yet, which keeps them contiguous
    // from first_edge; the loop below fills in the children by index.
    uint32_t first = static_cast<uint32_t>(edges_.size());
    nodes_[node].first_edge = first;
    if (dense) {
      nodes_[node].edge_count = 256;
      for (int c = 0; c < 256; ++c) edges_.push_back({static_cast<unsigned char>(c), kNone});
    } else {
      nodes_[node].edge_count = static_cast<uint32_t>(groups.size());
      for (auto& g : groups) edges_.push_back({static_cast<unsigned char>(v[g.first].first[depth]), kNone});
    }
    for (size_t k = 0; k < groups.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(v[groups[k].first].first[depth]);
      uint32_t child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back({});
      edges_[first + (dense ? c : k)].child = child;
      work.push_back({child, groups[k].first, groups[k].second, depth + 1});
    }
  }
}

uint32_t PieceTrie::child(uint32_t node, unsigned char c) const {
  const Node& n = nodes_[node];
  auto begin = edges_.begin() + n.first_edge;
  auto end = begin + n.edge_count;
  // 256 edges cover every byte value in ascending order, so the byte is the index, at the root and
  // at any deeper node that full.
  if (n.edge_count == 256) return begin[c].child;
  if (n.edge_count <= 8) {
    for (auto e = begin; e != end; ++e) {
      if (e->label == c) return e->child;
    }
    return kNone;
  }
  // Labels ascend because build() took them from a list sorted by unsigned bytes; the binary
  // search depends on it.
  auto it = std::lower_bound(begin, end, c, [](const Edge& e, unsigned char v) { return e.label < v; });
  if (it == end || it->label != c) return kNone;
  return it->child;
}

// Fills lattice[i] with the best score found for splitting the first i bytes, left to right, then
// follows start back from the end. With a at -1, b at -2 and ab at -2.5, entry 2 first gets -2.5,
// and -3 through a does not beat it, so ab is kept.
core::Result<void> UnigramModel::encode_word(std::string_view w, std::vector<uint32_t>& ids) const {
  if (w.empty()) return {};
  struct Best {
    double score = 0;
    size_t start = std::string::npos;
    uint32_t id = 0;
    bool unk = false;
  };
  thread_local std::vector<Best> lattice;
  lattice.assign(w.size() + 1, Best{});
  lattice[0].start = 0;
  for (size_t at = 0; at < w.size();) {
    size_t mblen = std::min(utf8_len(w[at]), w.size() - at);
    double here = lattice[at].score;
    bool single = false;
    trie.prefixes(w.substr(at), [&](size_t len, uint32_t id) {
      Best& target = lattice[at + len];
      double cand = here + scores[id];
      // Strictly greater: on a tie the earlier start, and so the longer piece, stays.
      if (target.start == std::string::npos || cand > target.score) {
        target = {cand, at, id, false};
      }
      if (len == mblen) single = true;
    });
    // Without a piece for exactly this character, an unknown step is offered, so the start of the
    // next character can always be reached.
    if (!single) {
      Best& target = lattice[at + mblen];
      double cand = here + unk_score;
      if (target.start == std::string::npos || cand > target.score) {
        target = {cand, at, unk_id.value_or(0), true};
      }
    }
    at += mblen;
  }
  // Walk back from the end; runs of unknown pieces are fused into one token.
  thread_local std::vector<std::pair<size_t, size_t>> spans;  // [start, end) per token
  thread_local std::vector<int> kinds;                        // 1 = unknown, 0 = known
  thread_local std::vector<uint32_t> known_ids;
  spans.clear();
  kinds.clear();
  known_ids.clear();
  for (size_t end = w.size(); end > 0;) {
    const Best& b = lattice[end];
    bool unk = b.unk || (unk_id && b.id == *unk_id);
    // The walk goes right to left, so the last span is the right-hand neighbour and fusing only
    // moves its start.
    if (unk && fuse_unk && !kinds.empty() && kinds.back() == 1) {
      spans.back().first = b.start;
    } else {
      spans.emplace_back(b.start, end);
      kinds.push_back(unk ? 1 : 0);
      known_ids.push_back(b.id);
    }
    end = b.start;
  }
  // A very long word should not leave its lattice allocated on this thread for good.
  if (w.size() > (1u << 16)) std::vector<Best>().swap(lattice);
  // Spans were gathered from the end, so reading them backwards restores text order.
  for (size_t k = spans.size(); k-- > 0;) {
    if (kinds[k] == 0) {
      ids.push_back(known_ids[k]);
      continue;
    }
    std::string piece(w.substr(spans[k].first, spans[k].second - spans[k].first));
    if (auto it = piece_ids.find(piece); it != piece_ids.end()) {
      ids.push_back(it->second);
      continue;
    }
    if (byte_fallback) {
      std::vector<uint32_t> bytes;
      for (unsigned char c : piece) {
        auto it = piece_ids.find(fmt::format("<0x{:02X}>", c));
        if (it == piece_ids.end()) break;
        bytes.push_back(it->second);
      }
      // All bytes or none: é needs the pieces for both C3 and A9, and if one is missing the span
      // falls through to unk_id.
      if (bytes.size() == piece.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    // Ids of earlier spans are already in ids when this fails.
    if (!unk_id) return std::unexpected(core::AppErrorKind::other("Encountered an unknown token but `unk_id` is missing"));
    ids.push_back(*unk_id);
  }
  return {};
}

}  // namespace qv::index::tokenizer_detail
