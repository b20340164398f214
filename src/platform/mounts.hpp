#pragma once
// The mount table as the kernel gives it (/proc/self/mountinfo), and what the system says about
// each mount's device.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct MountEntry {
  std::string mount_path;
  std::string device_path;    // the mount source: "/dev/sda1", "server:/export", "tmpfs"
  std::string fs_type;
  std::string root_path;      // the subtree of the file system mounted here; "/" unless a bind mount
  std::string device_id;      // "major:minor"
  std::string super_options;  // the file system's own options ("rw,subvol=/@home,…")
};

// Kernel and other pseudo file systems: no user files, and sizes that mean nothing (proc,
// sysfs, cgroup and the like).
bool is_pseudo_fs(const std::string& type);

// One line of /proc/<pid>/mountinfo; none when it is not one.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// Mounts in mount-table order.
std::vector<MountEntry> read_mounts();

// The file-system label of a block device (from /dev/disk/by-label), empty when it has none.
std::string device_label(const std::string& device_path);

// True when the kernel marks the block device "major:minor" (or the disk that holds the
// partition) removable.
bool device_is_removable(const std::string& device_id);

}  // namespace qv::platform
