#pragma once
// The clipboard's file list. The command layer talks to FileClipboard only; the loopback host
// keeps the in-process one, and the window host may install one backed by the desktop's
// clipboard (text/uri-list and x-special/gnome-copied-files).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qv::platform {

class FileClipboard {
 public:
  virtual ~FileClipboard() = default;
  // The file list in its order; none when the clipboard holds no file list.
  virtual core::Result<std::optional<std::vector<std::string>>> read_files() = 0;
  // Replaces the whole clipboard content with a file list.
  virtual core::Result<void> write_files(const std::vector<std::string>& paths) = 0;
};

class InProcessClipboard : public FileClipboard {
 public:
  core::Result<std::optional<std::vector<std::string>>> read_files() override;
  core::Result<void> write_files(const std::vector<std::string>& paths) override;
 private:
  std::mutex mu_;
  std::optional<std::vector<std::string>> files_;
};

// The clipboard in use: the in-process one until a host installs another.
std::shared_ptr<FileClipboard> file_clipboard();
void set_file_clipboard(std::shared_ptr<FileClipboard> c);

// The forms desktops exchange file lists in. Paths that are not absolute cannot be written as
// file URIs and are left out; on reading, only local absolute paths are kept (other schemes,
// other hosts, relative entries and entries holding a NUL are dropped).
std::string to_uri_list(const std::vector<std::string>& paths);
std::vector<std::string> from_uri_list(const std::string& text);
// "copy", then one URI per line. Files are only ever offered as a copy: pasting elsewhere must
// not take them away from here.
std::string to_gnome_copied_files(const std::vector<std::string>& paths);
// The paths of a "copy" or "cut" list.
std::vector<std::string> from_gnome_copied_files(const std::string& text);

// The desktop's CLIPBOARD selection through GTK: offers x-special/gnome-copied-files,
// text/uri-list and the paths as text; reads gnome-copied-files, else uri-list. Only usable on
// the thread that runs the GTK main loop (the window's synchronous commands run there).
std::shared_ptr<FileClipboard> make_desktop_clipboard();

}  // namespace qv::platform
