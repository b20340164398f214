#include "shell/app_context.hpp"

#include <pthread.h>

#include <stdexcept>

namespace qv::shell {

AppContext build_app_context(std::span<const EmbeddedFile> files) {
  AppContext ctx;
  ctx.files = files;
  if (!find_embedded(files, ctx.window.entry)) throw std::runtime_error("the embedded front end has no index.html");
  // No directives for scripts, styles or connections: they fall back to default-src, so no
  // inline script, injected <style> or remote load runs. Images and media may also come from
  // local files (asset scheme / route), data: and blob: addresses.
  const std::string asset = ctx.asset_scheme + ":";
  ctx.window_csp = "default-src 'self' " + ctx.app_scheme + ":; img-src 'self' " + asset + " data: blob:; media-src 'self' " +
                   asset + " blob: data:";
  // In a browser any other page on 127.0.0.1 could frame the application; nothing may.
  ctx.http_csp = "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; frame-ancestors 'none'";
  return ctx;
}

bool run_on_large_stack(void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        c->fn(c->arg);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace qv::shell
