#pragma once
// Reply helpers shared by the file commands.
#include "core/error.hpp"
#include "ipc/dispatcher.hpp"

namespace qv::files {

// The error text of a failed result as the command's rejection.
template <class T>
ipc::CommandResult fail(const core::Result<T>& r) {
  return std::unexpected(core::app_error_to_string(r.error()));
}

}  // namespace qv::files
