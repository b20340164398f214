#pragma once
// Icons of the desktop's icon theme, rendered to RGBA pixels.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qv::platform {

struct IconPixels {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;  // bytes per row
  int channels = 4;        // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> pixels;
};

// The themed icon of a content type (GIO names, e.g. "inode/directory") at `pixels` by
// `pixels`; `extra_names` are tried before the type's own icon names. Thread-safe.
core::Result<IconPixels> render_content_type_icon(const std::string& content_type, int pixels,
                                                  const std::vector<std::string>& extra_names = {});

// The content type GIO guesses from a file name alone.
std::string content_type_for_name(const std::string& name);

// The theme to draw from; the window host passes the desktop's theme. "Adwaita" until then.
void set_icon_theme_name(const std::string& name);

}  // namespace qv::platform
