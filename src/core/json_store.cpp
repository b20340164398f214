#include "core/json_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/rename.hpp"
#include "core/testing.hpp"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

// One in-process mutex per store file; flock alone would also serialise threads, but the mutex
// keeps waiting threads off the file system.
std::mutex& store_mutex(const fs::path& file) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(map_mu);
  auto& m = mutexes[file.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

class StoreLock {
 public:
  explicit StoreLock(const fs::path& file) : guard_(store_mutex(file)) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path lock_path = file;
    lock_path += ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

std::string local_time_stamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string temporary_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

// Every writer of a store holds its lock while its temporary file exists, so a temporary found
// under the lock was left by a writer that died between making it and renaming it (a kill, a
// crash): without this it would stay beside the store for ever.
void remove_stale_temporaries(const fs::path& file) {
  const std::string prefix = temporary_prefix(file);
  // The rest of the name as write_file_atomically forms it: "<pid>-<hex>".
  auto ours = [](std::string_view rest) {
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
    return rest.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos &&
           rest.substr(dash + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  UniqueDir d = open_dir(file.parent_path().c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* de = ::readdir(d.get())) {
    std::string_view name = de->d_name;
    if (name.starts_with(prefix) && ours(name.substr(prefix.size()))) stale.emplace_back(name);
  }
  for (const auto& name : stale) {
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
  }
}

}  // namespace


Result<void> write_file_atomically(const fs::path& file, std::string_view data,
                                   const std::function<void()>& before_rename) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(AppErrorKind::io(ec.message()));

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = file.parent_path() / fmt::format("{}{}-{:x}", temporary_prefix(file), ::getpid(), rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(AppErrorKind::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(AppErrorKind::from_errno(EEXIST));

  Result<void> written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = errno_result(errno);
  if (!written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  ::close(fd);
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AppErrorKind::from_errno(err));
  }
  int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

JsonStore::JsonStore(fs::path file, int indent, Fits fits)
    : file_(std::move(file)), indent_(indent), fits_(std::move(fits)) {}

JsonStore::Loaded JsonStore::read_unlocked() const {
  Loaded out;
  auto f = open_regular_file(file_);
  if (!f) {
    // Only a missing file is an empty store. A file that is there but cannot be opened now
    // (permissions, a link loop, no descriptors left, a failing disk) may hold every entry:
    // a change written over it would lose them all. A folder or other item that is not a
    // regular file is set aside like an unparsable file.
    const int err = f.error().os_error;
    if (err == EISDIR || err == EINVAL) out.unparsable = true;
    else if (err != ENOENT) out.read_errno = err;
    return out;
  }
  auto read = read_up_to(f->fd.get(), UINT64_MAX);
  if (!read) {
    out.read_errno = read.error().os_error;
    return out;
  }
  const std::string& text = *read;
  try {
    out.doc = ojson::parse(text);
  } catch (const std::exception&) {
    out.doc = nullptr;
    out.unparsable = true;
    return out;
  }
  if (fits_ && !fits_(out.doc)) {
    out.doc = nullptr;
    out.unparsable = true;
  }
  return out;
}

Result<void> JsonStore::refuse_unreadable(const Loaded& cur) const {
  std::fprintf(stderr, "[Store] %s could not be read, so it was left as it is: %s\n", file_.c_str(),
               errno_text(cur.read_errno).c_str());
  return std::unexpected(AppErrorKind::from_errno(cur.read_errno));
}

Result<void> JsonStore::write_unlocked(const ojson& doc, bool move_aside_first) const {
  if (move_aside_first) {
    // Never over an earlier file set aside in the same second: that one may be the only copy.
    const std::string stamp = ".bad-" + local_time_stamp();
    fs::path aside;
    int rc = -1;
    for (int n = 0; n < 1000; ++n) {
      aside = file_;
      aside += n == 0 ? stamp : fmt::format("{}-{}", stamp, n);
      auto moved = rename_noreplace(file_.string(), aside.string());
      rc = moved ? 0 : moved.error().os_error;
      if (rc != EEXIST) break;
    }
    if (rc == 0) {
      std::fprintf(stderr, "[Store] %s could not be read; kept it as %s\n", file_.c_str(), aside.c_str());
    } else if (rc != ENOENT) {
      int err = rc;
      std::fprintf(stderr, "[Store] %s could not be read and could not be moved aside: %s\n", file_.c_str(),
                   errno_text(err).c_str());
      return std::unexpected(AppErrorKind::from_errno(err));
    }
  }
  remove_stale_temporaries(file_);
  std::string text = indent_ < 0 ? dump_compact(doc) : dump_pretty(doc, indent_);
  return write_file_atomically(file_, text, json_store_before_rename_hook);
}

ojson JsonStore::load() const {
  // Saves replace the file with one rename, so a reader sees the old or the new file whole
  // without the lock; taking it would also create the folder and a lock file where nothing
  // was stored yet.
  Loaded cur = read_unlocked();
  if (cur.read_errno != 0)
    std::fprintf(stderr, "[Store] %s could not be read: %s\n", file_.c_str(), errno_text(cur.read_errno).c_str());
  return cur.doc;
}

Result<void> JsonStore::update(const std::function<bool(ojson& doc)>& change) const {
  StoreLock lock(file_);
  Loaded cur = read_unlocked();
  if (cur.read_errno != 0) return refuse_unreadable(cur);
  if (!change(cur.doc)) return {};
  return write_unlocked(cur.doc, cur.unparsable);
}

Result<void> JsonStore::save(const ojson& doc) const {
  StoreLock lock(file_);
  Loaded cur = read_unlocked();
  if (cur.read_errno != 0) return refuse_unreadable(cur);
  return write_unlocked(doc, cur.unparsable);
}

}  // namespace qv::core
