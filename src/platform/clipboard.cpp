#include "platform/clipboard.hpp"

#include <glib.h>


namespace qv::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<FileClipboard> g_clipboard;

std::vector<std::string> file_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.find('\0') != std::string::npos) continue;
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) continue;
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> InProcessClipboard::read_files() {
  std::lock_guard lock(mu_);
  return files_;
}

std::expected<void, std::string> InProcessClipboard::write_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  files_ = paths;
  text_.clear();
  return {};
}

void InProcessClipboard::write_text(std::string text) {
  std::lock_guard lock(mu_);
  files_.reset();
  text_ = std::move(text);
}

std::shared_ptr<FileClipboard> file_clipboard() {
  std::lock_guard lock(g_mu);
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

std::vector<std::string> from_uri_list(const std::string& text) {
  std::vector<std::string> out;
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (!path) continue;
    out.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

std::string to_gnome_copied_files(const std::vector<std::string>& paths, bool cut) {
  std::string out = cut ? "cut" : "copy";
  for (const auto& u : file_uris(paths)) out += "\n" + u;
  return out;
}

}  // namespace qv::platform
