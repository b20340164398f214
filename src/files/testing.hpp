#pragma once
// Test hooks of files. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/places.hpp"
#include "platform/process.hpp"

namespace qv::files {

// How many times an icon has been rendered rather than answered from the cache.
std::uint64_t icon_render_count();

// What an eject asks of the machine. The real one reads list_volumes and the mount table and
// runs udisksctl.
struct EjectSystem {
  std::function<std::vector<VolumeInfo>()> volumes;
  // The block device mounted at a mount point, none when nothing is mounted there.
  std::function<std::optional<std::string>(const std::string& mount_point)> device_of;
  std::function<platform::ProcessResult(const std::vector<std::string>&, std::chrono::milliseconds)> run;
  std::chrono::milliseconds limit{30000};
};
// eject_volume against `sys` instead of the machine.
core::Result<void> eject_volume(const std::string& mount_point, const EjectSystem& sys);
// Puts `sys` behind every eject_volume; none restores the real one.
void set_eject_system(std::optional<EjectSystem> sys);

// The most bytes one extraction may write. None: the free space of the target file system less
// a margin, read when the extraction starts.
void set_extract_byte_cap(std::optional<std::uint64_t> cap);

// Puts a file system of the test's own behind the space queries; none restores statvfs.
using SpaceQuery = std::function<std::optional<DiskInfo>(const std::string& path)>;
void set_space_query(SpaceQuery q);

}  // namespace qv::files
