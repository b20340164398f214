#include "organize/protection.hpp"

#include <array>

#include "core/paths.hpp"
#include "organize/categories.hpp"
#include "core/text_case.hpp"

namespace qv::organize {

namespace {

// "/system" and the three "/private/..." prefixes deliberately have no slash behind them.
constexpr std::array<std::string_view, 13> kSystemPrefixes = {
    "/system", "/usr/", "/bin/", "/sbin/", "/lib/", "/etc/", "/var/", "/dev/", "/proc/", "/sys/",
    "/private/var", "/private/etc", "/private/tmp"};

constexpr std::array<std::string_view, 6> kAppFragments = {
    "/applications/", "/application support/", "/frameworks/", ".app/contents/", "/library/", "/usr/local/"};

constexpr std::array<std::string_view, 20> kSystemFileNames = {
    ".ds_store",   ".localized",  "icon\r",        ".fseventsd",   ".spotlight-v100", ".trashes",   ".vol",
    "mach_kernel", "boot.efi",    "com.apple.",    ".apple",       "ntuser.dat",      "pagefile.sys",
    "hiberfil.sys", "swapfile.sys", "config.sys",  "io.sys",       "msdos.sys",       "boot.ini",   "ntldr"};

constexpr std::array<std::string_view, 10> kDevFolders = {".git",  ".svn",          ".hg",   ".cargo", ".rustup",
                                                          ".npm",  ".node_modules", ".venv", ".env",   "__pycache__"};

}  // namespace

std::optional<std::string> path_protection_reason(std::string_view path) {
  const std::string p = core::lower_utf8(path);
  for (auto prefix : kSystemPrefixes)
    if (p.starts_with(prefix)) return "System directory file";
  for (auto frag : kAppFragments)
    if (p.find(frag) != std::string::npos) return "Application/framework file";

  const std::string h = core::lower_utf8(core::resolve_home_dir().value_or(""));
  if (p.starts_with(h + "/.config/")) return "User config directory";

  const std::string n = core::lower_utf8(file_name_string(path));
  for (auto row : kSystemFileNames)
    if (n.starts_with(row)) return "Protected system file (" + std::string(row) + ")";

  for (auto dir : kDevFolders)
    if (p.find("/" + std::string(dir) + "/") != std::string::npos)
      return "Dev environment directory (" + std::string(dir) + ")";
  return std::nullopt;
}

ClassifyItem protected_item(std::string file_path, std::string file_name, std::string protection_reason) {
  ClassifyItem item;
  item.file_path = std::move(file_path);
  item.file_name = std::move(file_name);
  item.confidence = 0.0f;
  item.is_protected = true;
  item.protection_reason = std::move(protection_reason);
  return item;
}

}  // namespace qv::organize
