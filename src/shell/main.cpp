// Start-up: legacy data folder, inference library, index state, the application context on a
// thread with a large stack, then the window (or, with --serve, the loopback HTTP host) until
// it ends.
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/lifetime.hpp"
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

// How long the end of the program waits for running work once it has been told to stop.
constexpr std::chrono::seconds kShutdownBound{10};

// Runs once a host has stopped and before it and its dispatcher go: every running build, scan,
// classification, export and download is told to stop and waited for, so that none of them
// replies to or emits through a host that is gone. Work still running after the bound would do
// just that, so the process then ends at once, without destroying anything; what the stores
// and index databases hold is whole either way (atomic renames, transactions).
int stop_background_work(int rc) {
  qv::core::request_shutdown();
  if (qv::core::wait_for_no_activity(kShutdownBound)) return rc;
  std::fprintf(stderr, "Quorrelin: %zu tasks still running after %llds; ending without them\n",
               qv::core::running_activities(), static_cast<long long>(kShutdownBound.count()));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

// SIGINT and SIGTERM stop the loopback host the way closing the window stops the window host.
// They are blocked before any thread starts, so only this thread takes them.
void block_stop_signals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The host a stop signal ends; cleared, under the lock, before the host goes.
std::mutex signalled_host_mu;
qv::shell::HttpHost* signalled_host = nullptr;

void stop_on_signal(const sigset_t& set, qv::shell::HttpHost& host) {
  {
    std::lock_guard lock(signalled_host_mu);
    signalled_host = &host;
  }
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    // Running work is told first: the host's request threads wait for the replies of the
    // commands they carry, and the host stops only once those threads have ended.
    qv::core::request_shutdown();
    std::lock_guard lock(signalled_host_mu);
    if (signalled_host != nullptr) signalled_host->stop();
  }).detach();
}

void forget_signalled_host() {
  std::lock_guard lock(signalled_host_mu);
  signalled_host = nullptr;
}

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

  qv::core::raise_open_file_limit();

  sigset_t stop_signals;
  if (opts->serve) block_stop_signals(stop_signals);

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
      qv::ipc::Dispatcher dispatcher(host);
      qv::ipc::register_all_commands(dispatcher, state.get());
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
      stop_on_signal(stop_signals, host);
      const bool served = host.run();
      if (!served) std::cerr << "error while running Quorrelin: the loopback host stopped" << std::endl;
      const int rc = stop_background_work(served ? 0 : 101);
      forget_signalled_host();
      return rc;
    }

    if (!gtk_init_check(&argc, &argv)) {
      std::cerr << "error while running Quorrelin: no display; start with --serve to use a browser" << std::endl;
      return 101;
    }
    qv::shell::WindowHostOptions wopts;
    wopts.test_hooks = opts->test_hooks;
    wopts.start_page = opts->page;
    qv::shell::WindowHost host(job.ctx, std::move(wopts));
    qv::ipc::Dispatcher dispatcher(host);
    qv::ipc::register_all_commands(dispatcher, state.get());
    host.attach(dispatcher);
    return stop_background_work(host.run());
  } catch (const std::exception& e) {
    std::cerr << "error while running Quorrelin: " << e.what() << std::endl;
    return 101;
  }
}
