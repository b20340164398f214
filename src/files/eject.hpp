#pragma once
// Ejecting a removable volume: unmount and power off through udisks, with a time limit, and
// success only when the mount is really gone.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/places.hpp"
#include "platform/process.hpp"

namespace qv::files {

struct EjectSystem {
  std::function<std::vector<VolumeInfo>()> volumes;
  // The block device mounted at a mount point, none when nothing is mounted there.
  std::function<std::optional<std::string>(const std::string& mount_point)> device_of;
  std::function<platform::ProcessResult(const std::vector<std::string>&, std::chrono::milliseconds)> run;
  std::chrono::milliseconds limit{30000};
};

// The real system: list_volumes, the mount table and udisksctl.
EjectSystem system_eject();
// Tests replace the system; none restores the real one.
void set_eject_system(std::optional<EjectSystem> sys);

core::Result<void> eject_volume(const std::string& mount_point, const EjectSystem& sys);
core::Result<void> eject_volume(const std::string& mount_point);

}  // namespace qv::files
