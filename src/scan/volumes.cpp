#include "scan/volumes.hpp"

#include <gio/gunixmounts.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

namespace qv::scan {

std::optional<std::vector<std::string>> machine_mount_points() {
  GList* mounts = g_unix_mounts_get(nullptr);
  if (mounts == nullptr) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> devices;
  for (GList* l = mounts; l != nullptr; l = l->next) {
    auto* m = static_cast<GUnixMountEntry*>(l->data);
    // GIO marks proc, sysfs, cgroup, tmpfs under /run and the like as system-internal.
    if (g_unix_mount_is_system_internal(m)) continue;
    const char* root = g_unix_mount_get_root_path(m);
    // A bind mount of part of a tree that is listed elsewhere would be walked twice.
    if (root != nullptr && std::string_view(root) != "/") continue;
    std::string dev = g_unix_mount_get_device_path(m);
    std::string path = g_unix_mount_get_mount_path(m);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0 || vfs.f_blocks == 0) continue;
    if (!dev.empty() && dev.front() == '/' && !devices.insert(dev).second) continue;
    out.push_back(std::move(path));
  }
  g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
  auto slash = std::find(out.begin(), out.end(), "/");
  if (slash != out.end()) std::rotate(out.begin(), slash, slash + 1);
  else out.insert(out.begin(), "/");
  return out;
}

}  // namespace qv::scan
