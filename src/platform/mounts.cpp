/*
 * Reads the kernel's mount table and asks udev's links and sysfs about a mount's device.
 * read_mounts passes each line to parse_mountinfo_line, whose entries carry the keys for the two
 * device queries: the device path for device_label, the major:minor pair for device_is_removable.
 * System answers are not cached, and a failed lookup gives an empty or false result instead of an
 * error.
 */
#include "platform/mounts.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qv::platform {

namespace {

// Resolves links; empty on failure, which callers must test before comparing.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// udev writes unsafe characters of link names as \xHH.
std::string unescape_udev(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "My\x20Disk" becomes "My Disk"; an incomplete escape is kept as it stands.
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

// tmpfs is not in the set, so such mounts count as ordinary ones.
bool is_pseudo_fs(const std::string& type) {
  static const std::set<std::string, std::less<>> kinds = {
      "proc",   "sysfs",     "devtmpfs", "devpts",      "cgroup",     "cgroup2", "securityfs", "debugfs",
      "tracefs", "pstore",   "bpf",      "mqueue",      "hugetlbfs",  "configfs", "fusectl",   "autofs",
      "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs"};
  return kinds.contains(type);
}

namespace {

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \040 is 4 * 8 = 32, a space, and
    // \377 is 255.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\n') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  // id parent major:minor root mount-point options [optional fields…] - type source super-options
  std::size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The optional fields vary in number, so the rest is counted from the dash. In "25 1 8:2 / /home
  // rw shared:1 - ext4 /dev/sda2 rw" it is field 7, the type 8 and the source 9.
  if (f.size() < 6 || dash + 2 >= f.size() || f[2].find(':') == std::string_view::npos) return std::nullopt;
  MountEntry e;
  e.device_id = std::string(f[2]);
  // Unescaped only after splitting, or an escaped space would end the field.
  e.root_path = unescape_octal(f[3]);
  e.mount_path = unescape_octal(f[4]);
  e.fs_type = unescape_octal(f[dash + 1]);
  e.device_path = unescape_octal(f[dash + 2]);
  if (dash + 3 < f.size()) e.super_options = std::string(f[dash + 3]);
  return e;
}

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (auto e = parse_mountinfo_line(line)) out.push_back(std::move(*e));
  return out;
}

std::string device_label(const std::string& device_path) {
  if (!device_path.starts_with("/dev/")) return {};
  std::string dev = real(device_path);
  if (dev.empty()) return {};
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
    // Both sides are resolved, so a device path that is itself a link still matches.
    if (real(it->path().string()) == dev) return unescape_udev(it->path().filename().string());
  }
  return {};
}

bool device_is_removable(const std::string& device_id) {
  // The id becomes one path component below; a slash would lead to another folder.
  if (device_id.empty() || device_id.find('/') != std::string::npos) return false;
  std::string sys = real("/sys/dev/block/" + device_id);
  if (sys.empty()) return false;
  std::filesystem::path p(sys);
  // A partition has no flag of its own; its disk is the folder above it.
  return flag_file_is_one(p / "removable") || flag_file_is_one(p.parent_path() / "removable");
}

}  // namespace qv::platform
