#pragma once
// The fixed application configuration both hosts build from: identity, the one window, the
// content security policy of each host and the embedded front end. Nothing here is read at run
// time.
#include <span>
#include <string>

#include "shell/assets.hpp"

namespace qv::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorrelin";
  std::string entry = "/index.html";
  int width = 1280;
  int height = 800;
};

struct AppContext {
  std::string product_name = "Quorrelin";
  std::string version = QV_VERSION;
  std::string identifier = "com.bresolta.quorrelin";
  WindowConfig window;
  // The page scheme and the local-file scheme of the desktop window.
  std::string app_scheme = "quorrelin";
  std::string asset_scheme = "asset";
  std::string window_csp;
  std::string http_csp;
  std::span<const EmbeddedFile> files;
};

// Builds the context; throws when the embedded front end is unusable (no entry page).
AppContext build_app_context(std::span<const EmbeddedFile> files);

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. Returns false when the
// thread cannot be created.
bool run_on_large_stack(void (*fn)(void*), void* arg);

// Headers sent with every file the hosts serve from the embedded front end or local disk.
inline constexpr const char* kNoSniff = "nosniff";
// Local files are shown by <img>/<video>/<audio>; opened directly they must not run script in
// the application's origin.
inline constexpr const char* kLocalFileCsp = "default-src 'none'; sandbox";

}  // namespace qv::shell
