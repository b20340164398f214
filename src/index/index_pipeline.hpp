#pragma once
// The text of a stage's files as overlapping steps with bounded hand-offs between them:
// reading (on the data-parallel pool), planning and chunking, embedding, and writing. While one
// batch is written, the next ones are embedded, planned and read, so the model waits for
// neither the disk nor the database. Batches are written one after another in list order, so
// the index, the events and the log lines keep the order of a plain loop over the batches.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "index/index_stages.hpp"
#include "index/index_write.hpp"

namespace qv::index {

// A batch once written (or failed), as the stage reports it.
struct WrittenBatch {
  std::size_t number = 0;            // from 0
  std::size_t start = 0, end = 0;    // list positions
  std::vector<std::string> sources;  // text_source of each file that gave text
  std::vector<std::string> unread;   // files that gave no text, in list order
  BatchResult result{std::pair<std::uint64_t, std::uint64_t>{0, 0}};
  double secs = 0;  // planning, embedding and writing of this batch
};

struct TextPipeline {
  std::size_t batch_size = 0;
  // Reads one file's text; runs on the data-parallel pool.
  std::function<std::optional<ExtractedFile>(const std::filesystem::path&)> read;
  // When set, every 10th file read within a batch is reported in this phase, with the totals
  // from before the batch; those events wait until the previous batch has been reported.
  const char* file_phase = nullptr;
  // Called on the caller's thread, in batch order, after each batch; it adds to the totals.
  std::function<void(WrittenBatch&)> written;
};

// Runs the steps over `files` until every batch is written, or until the program is closing
// (then batches not fully embedded are dropped: nothing of them is written). `totals` are the
// stage's running totals, which `written` keeps up to date. An exception in any step stops
// every step and is rethrown here once all have ended.
void run_text_pipeline(BuildContext& ctx, const std::vector<std::string>& files, const Totals& totals,
                       const TextPipeline& p);

}  // namespace qv::index
