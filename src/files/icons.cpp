#include "files/icons.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/text_case.hpp"
#include "core/file_entry.hpp"
#include "core/path_ops.hpp"
#include "files/png.hpp"
#include "files/testing.hpp"
#include "platform/icon_theme.hpp"

namespace qv::files {

namespace {

std::mutex g_cache_mu;
std::map<std::string, std::string, std::less<>> g_cache;  // never emptied
std::atomic<std::uint64_t> g_renders{0};

// The text after the file name's last dot; none when the name's only dot leads it.
std::string extension_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return core::lower_utf8(name.substr(dot + 1));
}

// Icon sizes come in the steps of the usual icon sets; the image has the step's size.
int pixel_step(std::uint32_t size) {
  if (size > 95) return 256;
  if (size > 47) return 48;
  if (size < 32) return 16;
  return 32;
}

}  // namespace

std::string icon_key(const std::string& path, bool is_dir, std::uint32_t size) {
  const std::string s = std::to_string(size);
  if (is_dir && path.size() < 4) return "root:" + path + "@" + s;
  if (is_dir) return "dir@" + s;
  std::string ext = extension_of(path);
  if (!ext.empty()) return ext + "." + s;
  return "file@" + s;
}

core::Result<std::string> get_file_icon(const std::string& path, std::optional<std::uint32_t> size_arg,
                                        std::optional<bool> is_dir_arg) {
  const std::uint32_t size = size_arg.value_or(32);
  bool is_dir = is_dir_arg.value_or(false);
  struct stat st {};
  if (!core::has_nul(path) && ::stat(path.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);

  const std::string key = icon_key(path, is_dir, size);
  {
    std::lock_guard lock(g_cache_mu);
    if (auto it = g_cache.find(key); it != g_cache.end()) return it->second;
  }

  // Rendered outside the lock: two calls for one key may both render; the later one is kept.
  std::string type;
  std::vector<std::string> extra;
  if (key.starts_with("root:")) {
    type = "inode/directory";
    extra = {"drive-harddisk"};
  } else if (is_dir) {
    type = "inode/directory";
  } else {
    const std::string ext = extension_of(path);
    // Files without an extension share one key, so they share the generic icon.
    type = ext.empty() ? "application/octet-stream" : platform::content_type_for_name("file." + ext);
  }
  const auto px = QV_TRY(platform::render_content_type_icon(type, pixel_step(size), extra));
  g_renders.fetch_add(1, std::memory_order_relaxed);
  std::string url = png_data_url(QV_TRY(encode_png(px.pixels, px.width, px.height, px.stride, px.channels)));

  std::lock_guard lock(g_cache_mu);
  g_cache[key] = url;
  return url;
}

std::uint64_t icon_render_count() { return g_renders.load(std::memory_order_relaxed); }

}  // namespace qv::files
