// Start-up: legacy data folder, inference library, index state, the application context on a
// thread with a large stack, then the window (or, with --serve, the loopback HTTP host) until
// it ends.
#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "index/startup.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/http_host.hpp"
#include "shell/migrate.hpp"
#include "shell/restart.hpp"
#include "shell/window_host.hpp"

namespace {

struct Options {
  bool serve = false;
  bool test_hooks = false;
  int port = 0;
  std::string page;
};

void usage() {
  std::cerr << "usage: quorrelin [--serve [--port N]] [--test-hooks]\n"
               "  --serve       serve the interface on 127.0.0.1 for a browser instead of opening a window\n"
               "  --port N      port of the loopback host (0, the default, picks a free one)\n"
               "  --test-hooks  enable the hooks that automated tests use\n";
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--test-hooks") {
      o.test_hooks = true;
    } else if ((a == "--port" || a == "--page") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--page") {
        o.page = v;
        continue;
      }
      int port = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) return std::nullopt;
      o.port = port;
    } else {
      return std::nullopt;
    }
  }
  // A different start page exists for the window tests only.
  if (!o.page.empty() && (!o.test_hooks || o.page.front() != '/')) return std::nullopt;
  return o;
}

struct ContextJob {
  qv::shell::AppContext ctx;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything can change the arguments: a restart runs this file with them again.
  qv::shell::restart::record(argc, argv);
  const std::string handover = qv::shell::restart::take_handover();
  auto opts = parse(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }

  qv::shell::migrate_legacy_data_dir();
  qv::index::init_inference_library_path();
  std::shared_ptr<qv::index::VectorIndexState> state = qv::index::load_vector_index_state();

  ContextJob job;
  bool started = qv::shell::run_on_large_stack(
      [](void* p) {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->ctx = qv::shell::build_app_context(qv::shell::embedded_files());
        } catch (const std::exception& e) {
          std::cerr << "the generated application context panicked during creation: " << e.what() << std::endl;
          j->failed = true;
        }
      },
      &job);
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    return 101;
  }
  if (job.failed) return 101;

  try {
    if (opts->serve) {
      qv::shell::HttpHost host(job.ctx, {.port = opts->port, .test_hooks = opts->test_hooks, .resume = handover});
      qv::ipc::Dispatcher dispatcher(host, state.get());
      qv::ipc::register_all_commands(dispatcher);
      host.attach(dispatcher);
      if (!host.bind()) {
        std::cerr << "error while running Quorrelin: cannot listen on 127.0.0.1 port " << opts->port << std::endl;
        return 101;
      }
      // The one line that carries the token; it is never written again, not even by the process
      // a restart starts with the same token.
      if (handover.empty()) {
        std::fprintf(stdout, "%s\n", host.address().c_str());
        std::fflush(stdout);
      }
      if (!host.run()) {
        std::cerr << "error while running Quorrelin: the loopback host stopped" << std::endl;
        return 101;
      }
      return 0;
    }

    if (!gtk_init_check(&argc, &argv)) {
      std::cerr << "error while running Quorrelin: no display; start with --serve to use a browser" << std::endl;
      return 101;
    }
    qv::shell::WindowHostOptions wopts;
    wopts.test_hooks = opts->test_hooks;
    wopts.start_page = opts->page;
    qv::shell::WindowHost host(job.ctx, std::move(wopts));
    qv::ipc::Dispatcher dispatcher(host, state.get());
    qv::ipc::register_all_commands(dispatcher);
    host.attach(dispatcher);
    return host.run();
  } catch (const std::exception& e) {
    std::cerr << "error while running Quorrelin: " << e.what() << std::endl;
    return 101;
  }
}
