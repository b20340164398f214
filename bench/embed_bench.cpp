// Passages per second through the embedding path (tokenizer, ONNX Runtime on the tiny stand-in
// model, pooling), in batches of 32 chunk-sized texts as the index build sends them. The argument
// is the number of intra-operation threads of the session; the "callers" variant runs that many
// threads against one shared session, as several index builds would.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/embedder.hpp"

namespace {

std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(QV_BINARY_DIR) / "fixtures" / "embed" / name;
}

// 32 texts of about 400-500 characters, cut from the test lines.
std::vector<std::string> chunk_batch() {
  std::vector<std::string> lines;
  std::ifstream in(fixture("tokenizer_lines.txt"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::string> batch;
  std::string cur;
  for (const auto& l : lines) {
    cur += l + " ";
    if (cur.size() >= 450) {
      batch.push_back(cur);
      cur.clear();
      if (batch.size() == 32) break;
    }
  }
  return batch;
}

void BM_EmbedPassages(benchmark::State& state) {
  auto model = qv::index::load_model(fixture("model.onnx"), fixture("tokenizer.json"),
                                     static_cast<int>(state.range(0)));
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  auto batch = chunk_batch();
  int64_t passages = 0;
  for (auto _ : state) {
    auto r = qv::index::embed_passages(*model, batch);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    passages += static_cast<int64_t>(r->size());
  }
  state.counters["passages/s"] = benchmark::Counter(static_cast<double>(passages), benchmark::Counter::kIsRate);
}

void BM_EmbedPassagesCallers(benchmark::State& state) {
  auto model = qv::index::load_model(fixture("model.onnx"), fixture("tokenizer.json"),
                                     qv::index::default_intra_op_threads());
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  auto batch = chunk_batch();
  const int callers = static_cast<int>(state.range(0));
  int64_t passages = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&] { (void)qv::index::embed_passages(*model, batch); });
    }
    for (auto& t : threads) t.join();
    passages += static_cast<int64_t>(batch.size()) * callers;
  }
  state.counters["passages/s"] = benchmark::Counter(static_cast<double>(passages), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EmbedPassages)->ArgName("intra_op_threads")->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EmbedPassagesCallers)->ArgName("callers")->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
