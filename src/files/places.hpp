#pragma once
// Places, volumes and disk space.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::files {

// The home folder as text; "Cannot get home directory" without one.
core::Result<std::string> home_dir();
core::ojson get_platform_info();

struct DiskInfo {
  std::uint64_t total = 0, used = 0, available = 0;
};
// Zeros when the volume cannot be asked.
DiskInfo disk_info(const std::string& path);
core::ojson to_json(const DiskInfo& d);

struct VolumeInfo {
  std::string name, label, mount_point;
  std::uint64_t total = 0, used = 0, available = 0;
  bool is_removable = false;
  std::string volume_type;
};
// "/" first, then the other real file systems by mount point; pseudo file systems, mounts
// without size and second mounts of a listed tree are left out.
std::vector<VolumeInfo> list_volumes();
core::ojson to_json(const VolumeInfo& v);

}  // namespace qv::files
