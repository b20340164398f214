#include "files/places.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "core/paths.hpp"
#include "files/path_ops.hpp"
#include "platform/mounts.hpp"
#include "platform/user_dirs.hpp"

namespace qv::files {

using namespace std::string_view_literals;

core::Result<std::string> home_dir() {
  auto home = core::resolve_home_dir();
  if (!home) return std::unexpected(core::AppErrorKind::other("Cannot get home directory"));
  return core::to_valid_utf8(*home);
}

core::ojson get_platform_info() {
  struct Place {
    std::string_view label, icon_type, xdg_key;
  };
  static constexpr std::array<Place, 6> kPlaces{{{"Desktop", "desktop", "DESKTOP"},
                                                 {"Documents", "documents", "DOCUMENTS"},
                                                 {"Downloads", "downloads", "DOWNLOAD"},
                                                 {"Pictures", "pictures", "PICTURES"},
                                                 {"Music", "music", "MUSIC"},
                                                 {"Videos", "movies", "VIDEOS"}}};
  auto resolved = core::resolve_home_dir();
  std::string home = resolved.value_or("/");
  auto dirs = resolved ? platform::read_user_dirs(home) : std::map<std::string, std::string>{};
  core::ojson quick = core::ojson::array();
  for (const auto& p : kPlaces) {
    auto it = dirs.find(std::string(p.xdg_key));
    std::string path = it != dirs.end() ? it->second : join_path(home, p.label);
    core::ojson item = core::ojson::object();
    item["label"] = p.label;
    item["icon_type"] = p.icon_type;
    item["path"] = core::to_valid_utf8(path);
    quick.push_back(std::move(item));
  }
  core::ojson info = core::ojson::object();
  info["os"] = "linux";
  info["is_mobile"] = false;
  info["home"] = core::to_valid_utf8(home);
  info["separator"] = "/";
  info["quick_access"] = std::move(quick);
  return info;
}

namespace {
std::optional<DiskInfo> query_space(const std::string& path) {
  struct statvfs s {};
  if (has_nul(path)) return std::nullopt;
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  DiskInfo d;
  d.total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
  d.available = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  d.used = d.total > d.available ? d.total - d.available : 0;
  return d;
}

bool in(std::initializer_list<std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string volume_type(const platform::MountEntry& m, bool removable) {
  std::string_view fs = m.fs_type;
  if (in({"nfs"sv, "nfs4"sv, "cifs"sv, "smb3"sv, "smbfs"sv, "9p"sv, "afs"sv, "ceph"sv, "glusterfs"sv, "davfs"sv,
          "fuse.sshfs"sv, "fuse.davfs2"sv, "fuse.glusterfs"sv, "fuse.rclone"sv},
         fs))
    return "network";
  if (in({"iso9660"sv, "udf"sv}, fs) && m.device_path.starts_with("/dev/sr")) return "cdrom";
  if (removable) return "removable";
  if (m.device_path.starts_with("/dev/")) return "fixed";
  return "unknown";
}
}  // namespace

DiskInfo disk_info(const std::string& path) { return query_space(path).value_or(DiskInfo{}); }

core::ojson to_json(const DiskInfo& d) {
  core::ojson j = core::ojson::object();
  j["total"] = d.total;
  j["used"] = d.used;
  j["available"] = d.available;
  return j;
}

std::vector<VolumeInfo> list_volumes() {
  auto mounts = platform::read_mounts();
  // The mount of a file system's own root wins over a bind mount of one of its folders.
  std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    if ((a.mount_path == "/") != (b.mount_path == "/")) return a.mount_path == "/";
    return (a.root_path == "/") > (b.root_path == "/");
  });
  std::vector<VolumeInfo> out;
  std::set<dev_t> listed;
  bool have_root = false;
  for (const auto& m : mounts) {
    const bool is_root = m.mount_path == "/";
    if (is_root && have_root) continue;
    if (!is_root && m.system_internal) continue;
    struct stat st {};
    // A mount over a single file (container set-ups bind /etc/hosts and the like) is no volume.
    if (::stat(m.mount_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (!is_root) continue;
    } else if (!is_root && listed.contains(st.st_dev)) {
      continue;
    }
    auto space = query_space(m.mount_path);
    if (!is_root && (!space || space->total == 0)) continue;
    DiskInfo d = space.value_or(DiskInfo{});
    listed.insert(st.st_dev);
    VolumeInfo v;
    v.mount_point = core::to_valid_utf8(m.mount_path);
    v.name = is_root ? "/" : core::to_valid_utf8(last_component(m.mount_path).value_or(m.mount_path));
    std::string label = platform::device_label(m.device_path);
    auto b = label.find_first_not_of(" \t\r\n");
    auto e = label.find_last_not_of(" \t\r\n");
    label = b == std::string::npos ? std::string() : label.substr(b, e - b + 1);
    v.label = label.empty() ? v.name : core::to_valid_utf8(label);
    v.total = d.total;
    v.available = d.available;
    v.used = d.used;
    v.volume_type = volume_type(m, m.can_eject || platform::device_is_removable(m.device_path));
    v.is_removable = v.volume_type == "removable";
    have_root = have_root || is_root;
    out.push_back(std::move(v));
  }
  if (!have_root) {
    // Not in the mount table (a chroot, say): "/" is still where everything starts.
    DiskInfo d = disk_info("/");
    out.push_back({"/", "/", "/", d.total, d.used, d.available, false, "unknown"});
  }
  std::stable_sort(out.begin(), out.end(), [](const VolumeInfo& a, const VolumeInfo& b) {
    if ((a.mount_point == "/") != (b.mount_point == "/")) return a.mount_point == "/";
    return a.mount_point < b.mount_point;
  });
  return out;
}

core::ojson to_json(const VolumeInfo& v) {
  core::ojson j = core::ojson::object();
  j["name"] = v.name;
  j["label"] = v.label;
  j["mount_point"] = v.mount_point;
  j["total"] = v.total;
  j["used"] = v.used;
  j["available"] = v.available;
  j["is_removable"] = v.is_removable;
  j["volume_type"] = v.volume_type;
  return j;
}

}  // namespace qv::files
