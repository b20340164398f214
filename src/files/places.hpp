#pragma once
// Places, volumes and disk space.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/mounts.hpp"

namespace qv::files {

// The home folder as text; "Cannot get home directory" without one.
core::Result<std::string> home_dir();
core::ojson get_platform_info();

struct DiskInfo {
  std::uint64_t total = 0, used = 0, available = 0;
};
// Zeros when the volume cannot be asked or does not answer in time.
DiskInfo disk_info(const std::string& path);
core::ojson to_json(const DiskInfo& d);

struct VolumeInfo {
  std::string name, label, mount_point;
  std::uint64_t total = 0, used = 0, available = 0;
  bool is_removable = false;
  std::string volume_type;
};
// "/" first, then every drive by mount point: what a user calls a drive (see drive_mounts),
// left out when it does not answer within the time bound or reports no size.
std::vector<VolumeInfo> list_volumes();
std::vector<VolumeInfo> list_volumes(const std::vector<platform::MountEntry>& table);
core::ojson to_json(const VolumeInfo& v);

// The mounts of a mount table that a user would call drives, "/" first and then in table
// order: the root, network mounts, and file systems of block devices holding user data;
// not pseudo, memory or image file systems, not boot and system mounts, not bind mounts, and
// each device's tree once.
std::vector<platform::MountEntry> drive_mounts(const std::vector<platform::MountEntry>& table);

// File systems are asked for their space off the calling thread, and callers wait at most
// this long: a dead network mount blocks statvfs for minutes, and the callers include the
// window's event loop. A mount still busy with an earlier question is not asked again.
inline constexpr std::chrono::milliseconds kSpaceQueryBound{750};

}  // namespace qv::files
