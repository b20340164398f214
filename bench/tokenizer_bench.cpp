// Tokenizer throughput: our tokenizer.json reader against the SentencePiece library on the same
// lines (the fixture tokenizer and the SentencePiece model it was converted from).
#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/tokenizer.hpp"

namespace {

// Runs two tokenizers over the same fixture lines under Google Benchmark and reports tokens and
// bytes per second for each. Both load their model ahead of the timed loop, so loading isn't part
// of the figures, and a failed load marks that benchmark as an error while the other can still
// run.
std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(QV_BINARY_DIR) / "fixtures" / "embed" / name;
}

// Read on the first call and kept for both benchmarks. If the file can't be opened the list is
// empty.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    std::ifstream in(fixture("tokenizer_lines.txt"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  return all;
}

void BM_TokenizerJson(benchmark::State& state) {
  auto tok = qv::index::Tokenizer::from_file(fixture("tokenizer.json"));
  if (!tok) {
    state.SkipWithError(tok.error().message.c_str());
    return;
  }
  // Totals over all iterations, not per pass.
  int64_t tokens = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto e = (*tok)->encode(l, true);
      tokens += static_cast<int64_t>(e->ids.size());
      bytes += static_cast<int64_t>(l.size());
    }
  }
  // kIsRate divides the total by the measured time: 2,000,000 tokens in 4 s show as 500,000 per
  // second.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

void BM_SentencePiece(benchmark::State& state) {
  sentencepiece::SentencePieceProcessor sp;
  if (!sp.Load(fixture("spm.model").string()).ok()) {
    state.SkipWithError("cannot load spm.model");
    return;
  }
  int64_t tokens = 0, bytes = 0;
  // Reused for every line, so its storage needn't be allocated anew each time.
  std::vector<int> ids;
  for (auto _ : state) {
    for (const auto& l : lines()) {
      sp.Encode(l, &ids).IgnoreError();
      tokens += static_cast<int64_t>(ids.size()) + 2;  // the two special tokens ours adds
      bytes += static_cast<int64_t>(l.size());
    }
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_TokenizerJson)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SentencePiece)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
