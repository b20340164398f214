#include "platform/mounts.hpp"

#include <gio/gunixmounts.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

namespace qv::platform {

namespace {

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// udev writes unsafe characters of link names as \xHH.
std::string unescape_udev(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool flag_file_is_one(const std::filesystem::path& p) {
  std::ifstream in(p);
  char c = 0;
  return in.get(c) && c == '1';
}

}  // namespace

bool is_pseudo_fs(const std::string& type) {
  static const std::set<std::string, std::less<>> kinds = {
      "proc",   "sysfs",     "devtmpfs", "devpts",      "cgroup",     "cgroup2", "securityfs", "debugfs",
      "tracefs", "pstore",   "bpf",      "mqueue",      "hugetlbfs",  "configfs", "fusectl",   "autofs",
      "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs"};
  return kinds.contains(type);
}

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  GList* list = g_unix_mounts_get(nullptr);
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* m = static_cast<GUnixMountEntry*>(l->data);
    MountEntry e;
    if (const char* s = g_unix_mount_get_mount_path(m)) e.mount_path = s;
    if (const char* s = g_unix_mount_get_device_path(m)) e.device_path = s;
    if (const char* s = g_unix_mount_get_fs_type(m)) e.fs_type = s;
    const char* root = g_unix_mount_get_root_path(m);
    e.root_path = root != nullptr ? root : "/";
    e.system_internal = g_unix_mount_is_system_internal(m);
    e.can_eject = g_unix_mount_guess_can_eject(m);
    out.push_back(std::move(e));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
  return out;
}

std::string device_label(const std::string& device_path) {
  if (!device_path.starts_with("/dev/")) return {};
  std::string dev = real(device_path);
  if (dev.empty()) return {};
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
    if (real(it->path().string()) == dev) return unescape_udev(it->path().filename().string());
  }
  return {};
}

bool device_is_removable(const std::string& device_path) {
  if (!device_path.starts_with("/dev/")) return false;
  std::string dev = real(device_path);
  if (dev.empty()) return false;
  std::string sys = real("/sys/class/block/" + std::filesystem::path(dev).filename().string());
  if (sys.empty()) return false;
  std::filesystem::path p(sys);
  // A partition has no flag of its own; its disk is the folder above it.
  return flag_file_is_one(p / "removable") || flag_file_is_one(p.parent_path() / "removable");
}

}  // namespace qv::platform
