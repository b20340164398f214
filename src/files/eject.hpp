#pragma once
// Ejecting a removable volume: unmount and power off through udisks, with a time limit, and
// success only when the mount is really gone.
#include <string>

#include "core/error.hpp"

namespace qv::files {

core::Result<void> eject_volume(const std::string& mount_point);

}  // namespace qv::files
