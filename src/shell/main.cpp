// Start-up: legacy data folder, inference library, index state, the application context on a
// thread with a large stack, then the window (or, with --serve, the loopback HTTP host) until
// it ends.
#include <gtk/gtk.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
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

// When the wait for running work ends; set once, by whoever asks for the stop first.
std::mutex stop_deadline_mu;
std::optional<std::chrono::steady_clock::time_point> stop_deadline;

std::chrono::milliseconds time_left_to_stop() {
  std::lock_guard lock(stop_deadline_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!stop_deadline) stop_deadline = now + kShutdownBound;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(*stop_deadline - now, std::chrono::steady_clock::duration::zero()));
}

// Runs once a host has stopped and before it and its dispatcher go: every running build, scan,
// classification, export and download is told to stop and waited for, so that none of them
// replies to or emits through a host that is gone. Work still running after the bound would do
// just that, so the process then ends at once, without destroying anything; what the stores
// and index databases hold is whole either way (atomic renames, transactions).
int stop_background_work(int rc) {
  qv::core::request_shutdown();
  if (qv::core::wait_for_no_activity(time_left_to_stop())) return rc;
  std::fprintf(stderr, "Quorrelin: %zu tasks still running after %llds; ending without them\n",
               qv::core::running_activities(), static_cast<long long>(kShutdownBound.count()));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

// SIGINT, SIGTERM and SIGHUP end the program the way closing the window does. A process-wide
// signal goes to any thread that does not block it, and the libraries loaded with the program
// start threads of their own before main runs, so blocking the signals in our threads cannot
// catch them all. A handler can: whichever thread takes the signal only writes it to a pipe,
// and one thread of ours reads the pipe and starts the graceful stop.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
  errno = saved;
}

// What a stop signal does; cleared, under the lock, before the host it stops goes. A signal
// that came before there was a host to stop stops the host as soon as it is there.
std::mutex stop_action_mu;
std::function<void()> stop_action;
bool stop_signalled = false;

void set_stop_action(std::function<void()> action) {
  std::lock_guard lock(stop_action_mu);
  stop_action = std::move(action);
  if (stop_signalled && stop_action) stop_action();
}

bool take_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  std::thread([] {
    pthread_setname_np(pthread_self(), "stop-signals");
    unsigned char b = 0;
    for (;;) {
      const ssize_t n = ::read(stop_pipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // Running work is told first and the host stops once it has ended (or the bound has
    // passed), so that the page sees how each piece of work ended.
    qv::core::request_shutdown();
    qv::core::wait_for_no_activity(time_left_to_stop());
    std::lock_guard lock(stop_action_mu);
    stop_signalled = true;
    if (stop_action) stop_action();
  }).detach();
  return true;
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

  if (!take_stop_signals()) {
    std::cerr << "error while running Quorrelin: cannot take the stop signals" << std::endl;
    return 101;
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
      set_stop_action([&host] { host.stop(); });
      const bool served = host.run();
      if (!served) std::cerr << "error while running Quorrelin: the loopback host stopped" << std::endl;
      const int rc = stop_background_work(served ? 0 : 101);
      set_stop_action(nullptr);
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
    set_stop_action([&host] { host.close(); });
    const int rc = stop_background_work(host.run());
    set_stop_action(nullptr);
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "error while running Quorrelin: " << e.what() << std::endl;
    return 101;
  }
}
