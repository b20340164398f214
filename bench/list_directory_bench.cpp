// Lists a folder of many files through the list_directory command, as the front end calls it,
// and times `ls -f` and `find -maxdepth 1 -printf` with sizes and times on the same folder.
//
//   bench_list_directory [--files N] [--runs R] [--dir PARENT]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "core/events.hpp"
#include "support/recording_sink.hpp"
#include "core/json.hpp"
#include "ipc/dispatcher.hpp"

extern char** environ;

namespace {

// Every contender runs once untimed first, so each meets the caches in the same state.
double median_ms(int runs, const std::function<void()>& fn) {
  fn();
  return qv::bench::median_ms(runs, fn);
}
using qv::bench::run_quiet;

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int runs = 7;
  std::string parent = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    if (k == "--runs") runs = std::atoi(argv[i + 1]);
    if (k == "--dir") parent = argv[i + 1];
  }
  std::string tmpl = parent + "/qvbench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::string content(64, 'x');
  for (int i = 0; i < files; ++i) {
    // Mixed case, a few non-ASCII names and varied sizes, as in a real download folder.
    std::string name = fmt::format("{}{:06d}{}", i % 3 == 0 ? "Report_" : "photo_", i, i % 100 == 0 ? "_é.txt" : ".jpg");
    int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      std::perror("create");
      return 1;
    }
    if (::write(fd, content.data(), static_cast<std::size_t>(i % 64)) < 0) std::perror("write");
    ::close(fd);
  }

  qv::test::RecordingEventSink events;
  qv::ipc::Dispatcher dispatcher(events);
  qv::ipc::register_all_commands(dispatcher);
  const std::string args = qv::core::dump_compact(qv::core::json{{"path", dir}});
  std::size_t reply_bytes = 0;
  double ours = median_ms(runs, [&] {
    auto out = dispatcher.call("list_directory", args);
    if (!out.ok) {
      std::fprintf(stderr, "list_directory failed: %s\n", out.text.c_str());
      std::exit(1);
    }
    reply_bytes = out.text.size();
  });
  double ls = median_ms(runs, [&] { run_quiet({"ls", "-f", dir}); });
  double find = median_ms(runs, [&] { run_quiet({"find", dir, "-maxdepth", "1", "-printf", "%f\t%s\t%T@\t%y\n"}); });

  std::printf("folder of %d files, median of %d runs, nproc %ld\n", files, runs, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  list_directory (sorted, JSON, %zu bytes): %8.1f ms\n", reply_bytes, ours);
  std::printf("  ls -f (names only, unsorted):             %8.1f ms\n", ls);
  std::printf("  find -maxdepth 1 -printf (sizes, times):  %8.1f ms\n", find);
  std::printf("  ratio list_directory / find: %.2f   list_directory / ls -f: %.2f\n", ours / find, ours / ls);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
