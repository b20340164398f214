#pragma once
// The extraction stages of a build (PDF metadata, office documents, text files), what they
// share, and the running totals they add to.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "index/index_progress.hpp"
#include "index/vector_store.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

inline constexpr std::size_t METADATA_BATCH = 50;
inline constexpr std::size_t NATIVE_BATCH = 50;
inline constexpr std::size_t FULLTEXT_BATCH = 100;
inline constexpr std::size_t INDEX_TEXT_CHARS = 100'000;
inline constexpr std::uint64_t INDEX_READ_BYTES = 4'194'304;

using BuildClock = std::chrono::steady_clock;
double secs_since(BuildClock::time_point t);

struct Totals {
  std::uint64_t files = 0, chunks = 0, errors = 0;
  Totals& operator+=(const Totals& o) {
    files += o.files, chunks += o.chunks, errors += o.errors;
    return *this;
  }
};

struct BuildContext {
  core::EventSink& events;
  IndexHandle index;
  IndexLog& log;
  BuildClock::time_point start;
  // Time spent planning and embedding, and writing, over the whole build (the performance line).
  double embed_secs = 0;
  double write_secs = 0;
};

IndexProgress progress(std::string phase, std::uint64_t processed, std::uint64_t total, const Totals& t,
                       double elapsed, bool finished = false);

// Each stage walks its list in batches, in list order, adds what it stored (and the files it
// could not store) to `t`, and stops starting batches once the program is closing.
void metadata_stage(BuildContext& ctx, const std::vector<std::string>& pdfs, Totals& t);
void native_stage(BuildContext& ctx, const std::vector<std::string>& office, Totals& t,
                  BuildClock::time_point native_start);
void fulltext_stage(BuildContext& ctx, const std::vector<std::string>& files, Totals& t);

}  // namespace qv::index
