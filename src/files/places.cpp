/*
 * Reports the home and quick-access folders, and turns the mount table into the volumes shown to
 * the user with their disk space. list_volumes narrows the table with drive_mounts, asks for the
 * space of the remaining mounts together through query_spaces, and then names, types and sorts
 * them. Each question runs on its own detached thread, and the caller waits for the answers for at
 * most kSpaceQueryBound. The threads share one process-wide SpaceState, whose mutex guards the
 * replaceable query and the set of paths still being asked.
 */
#include "files/places.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string_view>

#include "core/paths.hpp"
#include "core/path_ops.hpp"
#include "files/testing.hpp"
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
    // label is both the text shown and the fallback folder name; xdg_key is the key in the
    // user-dirs map and can differ from it, as "Downloads" and "DOWNLOAD" do.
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
  // Without a home folder no user dirs are read and "/" stands in for home, so the places fall
  // back to folders directly under the root.
  auto dirs = resolved ? platform::read_user_dirs(home) : std::map<std::string, std::string>{};
  core::ojson quick = core::ojson::array();
  for (const auto& p : kPlaces) {
    auto it = dirs.find(std::string(p.xdg_key));
    std::string path = it != dirs.end() ? it->second : core::join_path(home, p.label);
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

std::optional<DiskInfo> statvfs_space(const std::string& path) {
  struct statvfs s {};
  if (core::has_nul(path)) return std::nullopt;
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  DiskInfo d;
  // Block counts are in units of f_frsize, and are widened before multiplying so that large
  // volumes do not overflow. With 1000 blocks of 4096 bytes and 100 available, total is 4096000,
  // available 409600 and used 3686400.
  d.total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
  d.available = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  // f_bavail leaves out blocks reserved for privileged users, so those count as used. The
  // comparison keeps the unsigned subtraction from wrapping.
  d.used = d.total > d.available ? d.total - d.available : 0;
  return d;
}

struct SpaceState {
  std::mutex mu;
  // Shared, so that a thread still running an old query keeps it alive after set_space_query has
  // replaced it.
  std::shared_ptr<const SpaceQuery> query;
  std::set<std::string> in_flight;  // paths whose question has not come back yet
};

// Never destroyed: a question to a mount that does not answer runs on a detached thread that may come
// back while the process exits, after static destructors have run.
SpaceState& space_state() {
  static auto* state = new SpaceState;
  return *state;
}

// Asks for every path at once; a path that does not answer within the bound stays empty.
std::vector<std::optional<DiskInfo>> query_spaces(const std::vector<std::string>& paths) {
  // Owned jointly by the caller and its threads: a thread that answers after the caller has given
  // up still has somewhere to write.
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<DiskInfo>> results;
    std::size_t pending = 0;
  };
  auto batch = std::make_shared<Batch>();
  batch->results.resize(paths.size());
  std::shared_ptr<const SpaceQuery> query;
  std::vector<std::size_t> ask;
  {
    auto& st = space_state();
    std::lock_guard lock(st.mu);
    query = st.query;
    // insert reports false for a path that is already being asked, whether by an earlier call or
    // by a duplicate in this list. Such a path gets no thread and its result stays empty.
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (st.in_flight.insert(paths[i]).second) ask.push_back(i);
  }
  // Set before the first thread starts, so that a quick answer cannot decrement a count not yet
  // filled in.
  batch->pending = ask.size();
  for (std::size_t i : ask) {
    // Everything is captured by value because the caller's paths may be gone when the answer
    // comes.
    auto body = [batch, query, i, path = paths[i]] {
      auto r = query ? (*query)(path) : statvfs_space(path);
      {
        auto& st = space_state();
        std::lock_guard lock(st.mu);
        // Cleared before the result is published, so a caller that has its answer can ask about
        // the same path again at once. This lock is released before the batch lock is taken.
        st.in_flight.erase(path);
      }
      std::lock_guard lock(batch->mu);
      batch->results[i] = r;
      --batch->pending;
      batch->cv.notify_all();
    };
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
      // No thread was started, so its bookkeeping is undone here. Otherwise the path would count
      // as in flight for good and the wait below would last the full bound. The path is read from
      // paths because body has been moved from.
      auto& st = space_state();
      std::lock_guard lock(st.mu);
      st.in_flight.erase(paths[i]);
      std::lock_guard b(batch->mu);
      --batch->pending;
    }
  }
  std::unique_lock lock(batch->mu);
  // Returns at once when nothing was asked. The results are then copied with the lock still held,
  // since late threads may go on writing to the batch.
  batch->cv.wait_for(lock, kSpaceQueryBound, [&] { return batch->pending == 0; });
  return batch->results;
}

bool in(std::initializer_list<std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_network_fs(std::string_view fs) {
  return in({"nfs"sv, "nfs4"sv, "cifs"sv, "smb3"sv, "smbfs"sv, "9p"sv, "afs"sv, "ceph"sv, "glusterfs"sv, "davfs"sv,
             "fuse.sshfs"sv, "fuse.davfs2"sv, "fuse.glusterfs"sv, "fuse.rclone"sv, "fuse.s3fs"sv},
            fs);
}

// The order of the tests decides: a network file system is "network" whatever its device, and a
// disc in /dev/sr0 is "cdrom" even if the drive reports itself removable.
std::string volume_type(const platform::MountEntry& m, bool removable) {
  std::string_view fs = m.fs_type;
  if (is_network_fs(fs)) return "network";
  if (in({"iso9660"sv, "udf"sv}, fs) && m.device_path.starts_with("/dev/sr")) return "cdrom";
  if (removable) return "removable";
  if (m.device_path.starts_with("/dev/")) return "fixed";
  return "unknown";
}

bool under(std::string_view path, std::string_view dir) {
  // The '/' test keeps "/running" from counting as lying under "/run".
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Memory, overlay and image file systems hold no drive of their own.
bool is_non_data_fs(const std::string& fs) {
  return platform::is_pseudo_fs(fs) ||
         in({"tmpfs"sv, "ramfs"sv, "overlay"sv, "squashfs"sv, "erofs"sv, "fuse.portal"sv, "fuse.gvfsd-fuse"sv,
             "fuse.lxcfs"sv, "nsfs"sv, "swap"sv, "none"sv},
            fs);
}

// Where the system keeps itself: boot files, the running system's state, installed software.
bool is_system_location(std::string_view path) {
  // Has to come before the loop, where "/run" would claim it.
  if (under(path, "/run/media")) return false;  // removable drives of some desktops
  for (std::string_view dir : {"/boot"sv, "/efi"sv, "/proc"sv, "/sys"sv, "/dev"sv, "/run"sv, "/snap"sv, "/usr"sv,
                               "/tmp"sv, "/var/tmp"sv, "/var/lib"sv, "/var/snap"sv})
    if (under(path, dir)) return true;
  return false;
}

bool is_user_location(std::string_view path) {
  for (std::string_view dir : {"/home"sv, "/mnt"sv, "/media"sv, "/run/media"sv, "/srv"sv, "/data"sv})
    if (under(path, dir)) return true;
  return false;
}

// A btrfs subvolume mounted on its own (root "/@home" with "subvol=/@home") is a whole tree,
// not a bind mount of a folder.
bool mounts_whole_tree(const platform::MountEntry& m) {
  if (m.root_path == "/") return true;
  if (m.fs_type != "btrfs") return false;
  // Commas at both ends make the search match whole options: "rw,subvol=/@home" fits the root
  // "/@home" but not "/@".
  std::string opts = "," + m.super_options + ",";
  return opts.find(",subvol=" + m.root_path + ",") != std::string::npos;
}

// The root counts whatever its file system. For other mounts the refusals come first, so a network
// share mounted under "/var/lib" is not a drive.
bool is_drive(const platform::MountEntry& m) {
  if (m.mount_path == "/") return true;
  if (m.mount_path.empty() || m.mount_path[0] != '/' || is_system_location(m.mount_path)) return false;
  if (is_non_data_fs(m.fs_type) || !mounts_whole_tree(m)) return false;
  if (is_network_fs(m.fs_type)) return true;
  // The file systems named here are accepted without a "/dev/" path; zfs, for one, gives a pool or
  // dataset name as its device.
  if (m.device_path.starts_with("/dev/") || in({"zfs"sv, "btrfs"sv, "bcachefs"sv, "xfs"sv, "ext4"sv}, m.fs_type))
    return true;
  // Other user-space file systems (an encrypted folder, an archive mounted by the user) count
  // only where users keep their files.
  return m.fs_type.starts_with("fuse") && is_user_location(m.mount_path);
}

}  // namespace

std::vector<platform::MountEntry> drive_mounts(const std::vector<platform::MountEntry>& table) {
  std::vector<platform::MountEntry> out;
  // The last mount over "/" is the visible one.
  const platform::MountEntry* root = nullptr;
  for (const auto& m : table)
    if (m.mount_path == "/") root = &m;
  // A tree is a device together with the root path inside it, so two subvolumes of one device are
  // both listed while a repeated mount of one is not. The visible root goes in first and so wins
  // over other mounts of its tree.
  std::set<std::pair<std::string, std::string>> trees;
  std::set<std::string> points;
  if (root) {
    out.push_back(*root);
    trees.insert({root->device_id, root->root_path});
    points.insert("/");
  }
  for (const auto& m : table) {
    if (m.mount_path == "/" || !is_drive(m)) continue;
    // A second mount of one tree, or a mount over a listed mount point, is listed once.
    if (!trees.insert({m.device_id, m.root_path}).second || !points.insert(m.mount_path).second) continue;
    out.push_back(m);
  }
  return out;
}

void set_space_query(SpaceQuery q) {
  auto& st = space_state();
  std::lock_guard lock(st.mu);
  // An empty function brings back statvfs_space. Questions already under way finish with the query
  // they copied.
  st.query = q ? std::make_shared<const SpaceQuery>(std::move(q)) : nullptr;
}

// The zeros also appear when the same path is still being asked by another call.
DiskInfo disk_info(const std::string& path) { return query_spaces({path})[0].value_or(DiskInfo{}); }

core::ojson to_json(const DiskInfo& d) {
  core::ojson j = core::ojson::object();
  j["total"] = d.total;
  j["used"] = d.used;
  j["available"] = d.available;
  return j;
}

std::vector<VolumeInfo> list_volumes() { return list_volumes(platform::read_mounts()); }

std::vector<VolumeInfo> list_volumes(const std::vector<platform::MountEntry>& table) {
  auto drives = drive_mounts(table);
  std::vector<std::string> points;
  for (const auto& m : drives) points.push_back(m.mount_path);
  // spaces[i] answers for drives[i]; both loops rely on the two lists staying parallel.
  auto spaces = query_spaces(points);
  std::vector<VolumeInfo> out;
  bool have_root = false;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const auto& m = drives[i];
    const bool is_root = m.mount_path == "/";
    // The root is kept even without an answer and then shows zeros.
    if (!is_root && (!spaces[i] || spaces[i]->total == 0)) continue;
    DiskInfo d = spaces[i].value_or(DiskInfo{});
    VolumeInfo v;
    v.mount_point = core::to_valid_utf8(m.mount_path);
    v.name = is_root ? "/" : core::to_valid_utf8(core::last_component(m.mount_path).value_or(m.mount_path));
    std::string label = platform::device_label(m.device_path);
    auto b = label.find_first_not_of(" \t\r\n");
    auto e = label.find_last_not_of(" \t\r\n");
    // A label of nothing but blanks has no first character to find and becomes empty, so the
    // volume's name is used instead.
    label = b == std::string::npos ? std::string() : label.substr(b, e - b + 1);
    v.label = label.empty() ? v.name : core::to_valid_utf8(label);
    v.total = d.total;
    v.available = d.available;
    v.used = d.used;
    v.volume_type = volume_type(m, platform::device_is_removable(m.device_id));
    // Taken from the type and not from the device, so a network share or a disc is not flagged
    // even when its device is removable.
    v.is_removable = v.volume_type == "removable";
    have_root = have_root || is_root;
    out.push_back(std::move(v));
  }
  if (!have_root) {
    // Not in the mount table (a chroot, say): "/" is still where everything starts.
    DiskInfo d = disk_info("/");
    // The values follow the member order of VolumeInfo, in which used comes before available.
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
