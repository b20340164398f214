/*
 * Holds the process-wide file clipboard and converts path lists to and from the two text forms
 * that desktops exchange. Writing goes through file_uris into both forms; reading splits the text
 * into URIs and keeps what local_path accepts. The GTK-backed class builds its forms once per
 * write and hands them to GTK as one heap object that callbacks serve later. The installed
 * clipboard pointer is shared under a mutex, while the GTK class takes no lock and refuses threads
 * that do not own the default main context.
 */
#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace qv::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<FileClipboard> g_clipboard;

std::vector<std::string> file_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // c_str() would end at the NUL, and the shortened path could name a different file.
    if (p.find('\0') != std::string::npos) continue;
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) continue;
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

}  // namespace

core::Result<std::optional<std::vector<std::string>>> InProcessClipboard::read_files() {
  std::lock_guard lock(mu_);
  return files_;
}

core::Result<void> InProcessClipboard::write_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  // An empty list is stored as a list: reading then gives an empty vector, not the "no file list"
  // answer that holds before the first write.
  files_ = paths;
  return {};
}

std::shared_ptr<FileClipboard> file_clipboard() {
  std::lock_guard lock(g_mu);
  // Also runs after a null pointer was installed, so installing null amounts to going back to a
  // new, empty in-process clipboard.
  if (!g_clipboard) g_clipboard = std::make_shared<InProcessClipboard>();
  return g_clipboard;
}

void set_file_clipboard(std::shared_ptr<FileClipboard> c) {
  std::lock_guard lock(g_mu);
  g_clipboard = std::move(c);
}

std::string to_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& u : file_uris(paths)) out += u + "\r\n";
  return out;
}

namespace {

// A local absolute path of one URI, or nothing.
std::optional<std::string> local_path(const char* uri) {
  gchar* host = nullptr;
  // Fails on anything but file: URIs, on relative ones and on an escaped NUL.
  gchar* path = g_filename_from_uri(uri, &host, nullptr);
  std::optional<std::string> out;
  if (path && path[0] == '/' && (!host || std::strcmp(host, "localhost") == 0)) out = path;
  g_free(path);
  g_free(host);
  return out;
}

// Needs a null-terminated array, which stays the caller's to free. Order and duplicates are kept.
std::vector<std::string> local_paths(gchar** uris) {
  std::vector<std::string> out;
  for (gchar** u = uris; u && *u; ++u)
    if (auto p = local_path(*u)) out.push_back(std::move(*p));
  return out;
}

}  // namespace

std::vector<std::string> from_uri_list(const std::string& text) {
  // The inner copy cuts the text at its first NUL. GLib skips the comment lines of the format,
  // those that start with '#'.
  gchar** uris = g_uri_list_extract_uris(std::string(text.c_str()).c_str());
  auto out = local_paths(uris);
  g_strfreev(uris);
  return out;
}

std::string to_gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& u : file_uris(paths)) out += "\n" + u;
  return out;
}

std::vector<std::string> from_gnome_copied_files(const std::string& text) {
  // A NUL ends the text (some programs send a terminated string).
  std::string body(text.c_str());
  auto first = body.find('\n');
  if (first == std::string::npos) return {};
  std::string action = body.substr(0, first);
  if (!action.empty() && action.back() == '\r') action.pop_back();
  if (action != "copy" && action != "cut") return {};
  gchar** lines = g_strsplit(body.c_str() + first + 1, "\n", -1);
  // Strips in place, so the array can still be freed as a whole. This removes the '\r' of CRLF
  // text; a blank line becomes an empty string, which local_path rejects.
  for (gchar** l = lines; l && *l; ++l) g_strstrip(*l);
  auto out = local_paths(lines);
  g_strfreev(lines);
  return out;
}

namespace {

constexpr const char* kGnomeCopied = "x-special/gnome-copied-files";
constexpr const char* kUriList = "text/uri-list";

struct Offer {
  std::string gnome, uris, text;
};

// The numbers GTK hands back to provide to say which form is being asked for.
enum OfferKind : guint { kOfferGnome = 1, kOfferUris = 2, kOfferText = 3 };

class DesktopClipboard : public FileClipboard {
 public:
  core::Result<std::optional<std::vector<std::string>>> read_files() override {
    if (!on_loop_thread()) return std::unexpected(core::AppErrorKind::other(kWrongThread));
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GdkAtom* targets = nullptr;
    gint n = 0;
    // Runs the main loop until the owner answers, so other handlers may run during this call. No
    // targets counts as no file list, not as an error.
    if (!gtk_clipboard_wait_for_targets(cb, &targets, &n)) return std::optional<std::vector<std::string>>();
    auto offered = [&](const char* name) {
      GdkAtom want = gdk_atom_intern_static_string(name);
      for (gint i = 0; i < n; ++i)
        if (targets[i] == want) return true;
      return false;
    };
    // Points at one of the constants, not into targets, so the array can be freed before it is
    // used.
    const char* target = offered(kGnomeCopied) ? kGnomeCopied : offered(kUriList) ? kUriList : nullptr;
    g_free(targets);
    if (!target) return std::optional<std::vector<std::string>>();
    GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string(target));
    if (!d) return std::unexpected(core::AppErrorKind::other("the clipboard's file list could not be read"));
    gint len = gtk_selection_data_get_length(d);
    // Empty data still gives an engaged optional with an empty list, because the target itself was
    // offered.
    std::string text = len > 0 ? std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(d)),
                                             static_cast<std::size_t>(len))
                               : std::string();
    gtk_selection_data_free(d);
    return std::optional<std::vector<std::string>>(target == kGnomeCopied ? from_gnome_copied_files(text)
                                                                          : from_uri_list(text));
  }

  core::Result<void> write_files(const std::vector<std::string>& paths) override {
    if (!on_loop_thread()) return std::unexpected(core::AppErrorKind::other(kWrongThread));
    // On success GTK holds this object until it calls release. When the clipboard is not taken GTK
    // ignores both callbacks, so the failure branch below deletes it.
    auto* offer = new Offer{to_gnome_copied_files(paths), to_uri_list(paths), {}};
    for (const auto& p : paths) {
      // GTK takes text only as UTF-8, so such a name is left out of the text form alone; the URI
      // forms can still carry a non-UTF-8 name, escaped.
      if (p.find('\0') != std::string::npos || !g_utf8_validate(p.data(), static_cast<gssize>(p.size()), nullptr))
        continue;
      if (!offer->text.empty()) offer->text += "\n";
      offer->text += p;
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kGnomeCopied), 0, kOfferGnome);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kUriList), 0, kOfferUris);
    // Adds several text targets under one number; provide leaves the conversion to the requested
    // one to gtk_selection_data_set_text.
    gtk_target_list_add_text_targets(list, kOfferText);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const bool taken = gtk_clipboard_set_with_data(cb, table, static_cast<guint>(n), &DesktopClipboard::provide,
                                                   &DesktopClipboard::release, offer);
    gtk_target_table_free(table, n);
    gtk_target_list_unref(list);
    if (!taken) {
      delete offer;
      return std::unexpected(core::AppErrorKind::other("the clipboard could not be taken"));
    }
    // A clipboard manager may keep the list after the program ends.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    return {};
  }

 private:
  static constexpr const char* kWrongThread = "the clipboard is reachable only from the window's thread";

  // True only while this thread holds the default context, as it does inside the running main
  // loop; a call made before the loop starts is refused too.
  static bool on_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

  // May run many times for one offer, once per request, so it only reads the data.
  static void provide(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
    const auto* offer = static_cast<const Offer*>(data);
    auto set = [&](const char* type, const std::string& bytes) {
      gtk_selection_data_set(sel, gdk_atom_intern_static_string(type), 8,
                             reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    };
    if (info == kOfferGnome) set(kGnomeCopied, offer->gnome);
    else if (info == kOfferUris) set(kUriList, offer->uris);
    else gtk_selection_data_set_text(sel, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  }

  // Called when another program takes the clipboard or a later write replaces this offer.
  static void release(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }
};

}  // namespace

std::shared_ptr<FileClipboard> make_desktop_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace qv::platform
