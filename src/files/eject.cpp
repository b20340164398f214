/*
 * Ejects a mounted volume by checking it against the removable volumes, finding its device, and
 * running udisksctl to unmount it and then power the drive off. The mount table is read again
 * between the two commands, and only a vanished mount counts as success. System access goes
 * through a set of replaceable functions, either the real ones or an override kept under a mutex.
 */
#include "files/eject.hpp"

#include <iostream>
#include <mutex>

#include "core/json.hpp"

#include "core/path_ops.hpp"
#include "files/places.hpp"
#include "files/testing.hpp"
#include "platform/mounts.hpp"
#include "platform/process.hpp"

namespace qv::files {

namespace {

std::mutex g_mu;
std::optional<EjectSystem> g_override;

// Text made only of whitespace gives an empty string, which lets the caller fall back to the exit
// code message.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "/media/usb//" becomes "/media/usb", while "/" stays as it is because the last character is
// never removed.
std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

core::AppErrorKind failed(std::string text) { return core::AppErrorKind::other(std::move(text)); }

EjectSystem system_eject() {
  EjectSystem s;
  s.volumes = [] { return list_volumes(); };
  s.device_of = [](const std::string& mp) -> std::optional<std::string> {
    std::optional<std::string> dev;
    for (const auto& m : platform::read_mounts())
      if (m.mount_path == mp) dev = m.device_path;  // the last mount over a path is the visible one
    return dev;
  };
  s.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return platform::run_process(argv, limit);
  };
  return s;
}

}  // namespace

// Passing nullopt brings back the real system functions for later calls.
void set_eject_system(std::optional<EjectSystem> sys) {
  std::lock_guard lock(g_mu);
  g_override = std::move(sys);
}

core::Result<void> eject_volume(const std::string& mount_point_arg, const EjectSystem& sys) {
  const std::string mp = without_trailing_slashes(mount_point_arg);
  // Only what the drive list offers for ejection; anything else (the system disk, a folder,
  // text that looks like an option) never reaches udisks.
  bool removable = false;
  if (!core::has_nul(mp) && !mp.empty()) {
    for (const auto& v : sys.volumes())
      if (v.is_removable && without_trailing_slashes(v.mount_point) == mp) removable = true;
  }
  if (!removable) return std::unexpected(failed("Not a removable volume: " + mount_point_arg));
  auto device = sys.device_of(mp);
  // The device must be an absolute path; a mount source such as "tmpfs" is refused before any
  // command runs.
  if (!device || device->empty() || (*device)[0] != '/')
    return std::unexpected(failed("Not a removable volume: " + mount_point_arg));

  // One deadline covers both commands: with a 10 s limit and an unmount taking 4 s, power-off gets
  // about 6 s. The remainder is clamped at zero so it never goes negative.
  const auto deadline = std::chrono::steady_clock::now() + sys.limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  auto r = sys.run({"udisksctl", "unmount", "--block-device", *device, "--no-user-interaction"}, left());
  if (!r.started) return std::unexpected(failed(r.error));
  if (r.timed_out)
    return std::unexpected(failed("Eject timed out after " + std::to_string(sys.limit.count() / 1000) + " s: " + mp));
  if (r.exit_code != 0) {
    std::string text = trimmed(core::to_valid_utf8(r.error_output));
    return std::unexpected(failed(text.empty() ? "udisksctl unmount failed with exit code " + std::to_string(r.exit_code)
                                               : text));
  }
  // A zero exit code is not enough: if another mount lies beneath the one just removed, the path
  // still has a device and the eject fails.
  if (sys.device_of(mp)) return std::unexpected(failed("Volume is still mounted: " + mp));

  // The data is safe once the file system is unmounted; a drive that cannot be powered off
  // (a card reader, another partition still in use) is still safe to remove.
  auto off = sys.run({"udisksctl", "power-off", "--block-device", *device, "--no-user-interaction"}, left());
  if (!off.started || off.timed_out || off.exit_code != 0)
    std::cerr << "eject: power-off of " << *device << " failed: "
              << (off.started ? trimmed(off.error_output) : off.error) << std::endl;
  return {};
}

core::Result<void> eject_volume(const std::string& mount_point) {
  std::optional<EjectSystem> sys;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock and used after it is released, so a slow eject doesn't block
    // set_eject_system.
    sys = g_override;
  }
  return eject_volume(mount_point, sys ? *sys : system_eject());
}

}  // namespace qv::files
