#pragma once
// Building one root's index in the background: the command and the build's order of steps
// (scan, incremental skip, the extraction stages, completion). The steps live in index_scan,
// index_stages and index_pipeline; the events and the log in index_progress.
#include <expected>
#include <memory>
#include <string>

#include "index/index_progress.hpp"
#include "index/index_scan.hpp"
#include "index/index_stages.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::index {

class VectorIndexState;

// Checks the model files, opens the root's index when it can, sends the first event and starts
// the build on a thread of its own. Replies the text the command replies.
core::Result<std::string> build_vector_index(core::EventSink& events,
                                                           std::shared_ptr<VectorIndexState> state,
                                                           const std::string& root, bool use_int8);

}  // namespace qv::index
