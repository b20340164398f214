/*
 * Guesses content types from file names and turns a content type into raw icon pixels. Rendering
 * gathers candidate names, looks them up as one themed icon and copies the loaded pixbuf into a
 * plain buffer. The theme object and its name are shared under one mutex; the object is made at
 * the first render, so a name set earlier is kept and applied then.
 */
#include "platform/icon_theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <mutex>

namespace qv::platform {

namespace {

// Our own theme object rather than the screen's default: it works without a display and is
// used only under this lock, so any thread may ask.
std::mutex g_theme_mu;
GtkIconTheme* g_theme = nullptr;
std::string g_theme_name = "Adwaita";

// The caller must hold g_theme_mu, and keep it while using the returned object.
GtkIconTheme* theme_locked() {
  if (!g_theme) {
    g_theme = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(g_theme, g_theme_name.c_str());
  }
  return g_theme;
}

}  // namespace

void set_icon_theme_name(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(g_theme_mu);
  g_theme_name = name;
  if (g_theme) gtk_icon_theme_set_custom_theme(g_theme, name.c_str());
}

std::string content_type_for_name(const std::string& name) {
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  std::string out = type ? type : "application/octet-stream";
  g_free(type);
  return out;
}

core::Result<IconPixels> render_content_type_icon(const std::string& content_type, int pixels,
                                                  const std::vector<std::string>& extra_names) {
  // Borrows its strings from extra_names and type_icon, so type_icon may be released only after
  // the new icon has copied them.
  std::vector<const char*> names;
  for (const auto& n : extra_names) names.push_back(n.c_str());
  GIcon* type_icon = g_content_type_get_icon(content_type.c_str());
  if (type_icon && G_IS_THEMED_ICON(type_icon))
    for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(type_icon)); n && *n; ++n) names.push_back(*n);
  GIcon* icon = names.empty() ? nullptr : g_themed_icon_new_from_names(const_cast<char**>(names.data()),
                                                                        static_cast<int>(names.size()));
  if (type_icon) g_object_unref(type_icon);
  if (!icon) return std::unexpected(core::AppErrorKind::other("No icon for the file type"));

  std::lock_guard lock(g_theme_mu);
  // FORCE_SIZE scales an icon that the theme has only in other sizes.
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme_locked(), icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(icon);
  if (!info) return std::unexpected(core::AppErrorKind::other("No icon for the file type"));
  GError* err = nullptr;
  GdkPixbuf* pb = gtk_icon_info_load_icon(info, &err);
  g_object_unref(info);
  if (!pb) {
    std::string msg = std::string("Icon could not be loaded: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return std::unexpected(core::AppErrorKind::other(std::move(msg)));
  }
  IconPixels out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
  // Rows may be padded: 5 RGB pixels need 15 bytes but can take 16, so readers must step by
  // stride.
  out.stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pb));
  out.channels = gdk_pixbuf_get_n_channels(pb);
  const bool usable = gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_colorspace(pb) == GDK_COLORSPACE_RGB &&
                      (out.channels == 3 || out.channels == 4) && out.width > 0 && out.height > 0;
  if (usable) {
    const guint8* data = gdk_pixbuf_read_pixels(pb);
    // The last row carries no padding: 5 by 2 RGB pixels with a stride of 16 give 16 + 15 = 31
    // bytes, not 32.
    out.pixels.assign(data, data + gdk_pixbuf_get_byte_length(pb));
  }
  // Released before the format check returns, so both outcomes free it.
  g_object_unref(pb);
  if (!usable) return std::unexpected(core::AppErrorKind::other("Icon could not be loaded: unsupported pixel format"));
  return out;
}

}  // namespace qv::platform
