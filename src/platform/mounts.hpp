#pragma once
// The mount table as GIO's unix-mount API reads it, and what the system says about each
// mount's device.
#include <string>
#include <vector>

namespace qv::platform {

struct MountEntry {
  std::string mount_path;
  std::string device_path;
  std::string fs_type;
  std::string root_path;         // the subtree of the file system mounted here; "/" unless a bind mount
  bool system_internal = false;  // pseudo file systems and the system's own mounts
  bool can_eject = false;
};

// Kernel and other pseudo file systems: no user files, and sizes that mean nothing (proc,
// sysfs, cgroup and the like).
bool is_pseudo_fs(const std::string& type);

// Mounts in mount-table order.
std::vector<MountEntry> read_mounts();

// The file-system label of a block device (from /dev/disk/by-label), empty when it has none.
std::string device_label(const std::string& device_path);

// True when the kernel marks the device (or the disk that holds the partition) removable.
bool device_is_removable(const std::string& device_path);

}  // namespace qv::platform
