// Compresses and extracts a generated tree through the compress and decompress commands, as the
// front end calls them, and times Debian's `zip -qr` and `unzip -q` on the same tree. Also
// prints the process's peak resident size after a run over a large file, which stays far below
// the file's size since files are streamed into the writer, and times the decryption of a
// 7z-made AES-256 archive of that file against 7z itself.
//
//   bench_archive [--files N] [--big-mib M] [--runs R] [--dir PARENT]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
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

using qv::bench::median_ms;
using qv::bench::run_quiet;

namespace fs = std::filesystem;

// Text-like content: compressible but not trivially so.
std::string sample(std::mt19937& rng, std::size_t n) {
  static const char* words[] = {"archive ", "folder ", "report ", "2024 ", "photo ", "quarter ", "budget\n", "notes "};
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

void write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

long peak_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 3000;
  int big_mib = 256;
  int runs = 5;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    if (k == "--big-mib") big_mib = std::atoi(argv[i + 1]);
    if (k == "--runs") runs = std::atoi(argv[i + 1]);
    if (k == "--dir") parent = argv[i + 1];
  }
  std::string tmpl = parent + "/qvbench-zip-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string tree = root + "/tree";
  std::mt19937 rng(7);
  std::size_t total = 0;
  for (int i = 0; i < files; ++i) {
    std::string data = sample(rng, 200 + rng() % 20000);
    total += data.size();
    write(fmt::format("{}/d{:02d}/sub{}/f{:05d}.txt", tree, i % 40, i % 3, i), data);
  }

  qv::test::RecordingEventSink events;
  qv::ipc::Dispatcher dispatcher(events);
  qv::ipc::register_all_commands(dispatcher);
  auto call = [&](const char* name, const qv::core::json& args) {
    auto out = dispatcher.call(name, qv::core::dump_compact(args));
    if (!out.ok) {
      std::fprintf(stderr, "%s failed: %s\n", name, out.text.c_str());
      std::exit(1);
    }
  };
  const std::string ours_zip = root + "/ours.zip";
  const std::string tool_zip = root + "/tool.zip";
  auto clean = [&](const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
  };
  const std::string x1 = root + "/x1", x2 = root + "/x2";
  const qv::core::json pack = {{"paths", {tree}}, {"dest", ours_zip}};
  const qv::core::json unpack = {{"path", ours_zip}, {"destDir", x1}};
  double c_ours = median_ms(runs, [&] { call("compress", pack); }, [&] { clean(ours_zip); });
  double c_zip = median_ms(runs, [&] { run_quiet({"zip", "-qr", tool_zip, "."}, tree); }, [&] { clean(tool_zip); });
  double x_ours = median_ms(runs, [&] { call("decompress", unpack); }, [&] { clean(x1); });
  double x_unzip = median_ms(runs, [&] { run_quiet({"unzip", "-q", "-d", x2, ours_zip}, root); }, [&] { clean(x2); });

  std::printf("tree of %d files, %.1f MiB, median of %d runs, nproc %ld\n", files, total / 1048576.0, runs,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  compress   %8.1f ms (%.1f MiB)   zip -qr  %8.1f ms (%.1f MiB)   ratio %.2f\n", c_ours,
              fs::file_size(ours_zip) / 1048576.0, c_zip, fs::file_size(tool_zip) / 1048576.0, c_ours / c_zip);
  std::printf("  decompress %8.1f ms                unzip -q %8.1f ms              ratio %.2f\n", x_ours, x_unzip,
              x_ours / x_unzip);

  clean(tree);
  clean(root + "/x1");
  clean(root + "/x2");
  const long before = peak_rss_kib();
  write(root + "/big/big.bin", sample(rng, 1 << 20));
  {
    // One large file, grown in place so that the bench itself never holds it.
    std::string chunk = sample(rng, 1 << 20);
    int fd = ::open((root + "/big/big.bin").c_str(), O_WRONLY | O_APPEND);
    for (int i = 1; i < big_mib; ++i)
      if (::write(fd, chunk.data(), chunk.size()) < 0) std::perror("write");
    ::close(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  call("compress", {{"paths", {root + "/big/big.bin"}}, {"dest", root + "/big.zip"}});
  double big_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  one %d MiB file: compress %.1f ms, peak resident %ld MiB (before %ld MiB)\n", big_mib, big_ms,
              peak_rss_kib() / 1024, before / 1024);

  // The same file in a WinZip AES-256 archive made by 7z, decrypted by decrypt_zip and by 7z.
  const std::string aes_zip = root + "/aes.zip", pass = "Bench-pass1";
  run_quiet({"7z", "a", "-tzip", "-mx=1", "-mem=AES256", "-p" + pass, aes_zip, "big.bin"}, root + "/big");
  if (fs::exists(aes_zip)) {
    const qv::core::json decrypt = {{"archive", aes_zip}, {"key", pass}};
    double d_ours = median_ms(runs, [&] { call("decrypt_zip", decrypt); }, [&] { clean(root + "/aes"); });
    double d_7z = median_ms(
        runs, [&] { run_quiet({"7z", "x", "-y", "-p" + pass, "-o" + root + "/aes7", aes_zip}, root); },
        [&] { clean(root + "/aes7"); });
    std::printf("  AES-256 archive of it by 7z: decrypt_zip %8.1f ms   7z x %8.1f ms   ratio %.2f\n", d_ours, d_7z,
                d_ours / d_7z);
  }
  clean(root);
  return 0;
}
