#include "scan/walker.hpp"

#include <dirent.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/fd.hpp"
#include "core/path_ops.hpp"
#include "platform/mounts.hpp"

namespace qv::scan {

namespace {

constexpr std::size_t kDirBufferSize = 32 * 1024;

EntryType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Dir;
  if (S_ISLNK(m)) return EntryType::Link;
  return EntryType::Other;
}

EntryType type_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Dir;
    case DT_LNK: return EntryType::Link;
    default: return EntryType::Other;
  }
}

struct IdAndMount {
  FileId id;
  std::uint64_t mnt = 0;
};

std::optional<IdAndMount> statx_id(int dirfd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  IdAndMount out;
  out.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.id.ino = sx.stx_ino;
  out.mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  return out;
}

std::vector<std::string> pseudo_mounts_below(const std::string& root) {
  std::vector<std::string> out;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return out;
  std::string base = buf;
  if (base == "/") base.clear();
  // A mount point is found by its path: links are not followed below the root, so an entry's
  // real path is the root's real path joined with the names walked.
  for (const auto& m : platform::read_mounts()) {
    if (!platform::is_pseudo_fs(m.fs_type)) continue;
    if (m.mount_path.size() > base.size() + 1 && m.mount_path.starts_with(base) && m.mount_path[base.size()] == '/')
      out.push_back(m.mount_path.substr(base.size()));
  }
  return out;
}

bool is_pseudo_mount_in(const std::vector<std::string>& mounts, std::string_view root, std::string_view path) {
  std::string_view rel = path.substr(root.size());
  for (const auto& m : mounts) {
    std::string_view want = m;
    // The walk joins names to a root that may or may not end in "/".
    if (!rel.starts_with('/')) want.remove_prefix(1);
    if (rel == want) return true;
  }
  return false;
}

}  // namespace

struct Walker::Frame {
  int fd = -1;
  std::size_t path_len = 0;  // this folder's path is path_[0, path_len)
  std::size_t depth = 0;     // depth of this folder
  std::unique_ptr<char[]> buf;
  std::size_t pos = 0;
  std::size_t len = 0;
  bool eof = false;
  // Names not yet yielded, kept in memory once the handle was closed to stay within the limit.
  std::vector<std::pair<std::string, unsigned char>> rest;
  std::size_t rest_pos = 0;
};

std::optional<struct stat> WalkEntry::stat(bool follow_links) const {
  struct stat st {};
  int rc;
  if (parent_fd_ >= 0) {
    rc = ::fstatat(parent_fd_, name_.data(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
  } else {
    std::string p(path_);
    rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  }
  if (rc != 0) return std::nullopt;
  return st;
}

std::optional<EntryIdentity> WalkEntry::identity() const {
  struct statx sx {};
  std::string p;
  int dirfd = parent_fd_;
  const char* rel = name_.data();
  if (dirfd < 0) {
    p = std::string(path_);
    dirfd = AT_FDCWD;
    rel = p.c_str();
  }
  if (::statx(dirfd, rel, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_SIZE | STATX_MNT_ID, &sx) != 0)
    return std::nullopt;
  EntryIdentity out;
  out.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.id.ino = sx.stx_ino;
  out.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  out.size = sx.stx_size;
  return out;
}

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Walker::Walker(std::string root, WalkOptions options) : root_(std::move(root)), opt_(std::move(options)) {
  check_ids_ = !opt_.other_roots.empty() || opt_.same_mount;
}

Walker::~Walker() {
  for (auto& f : stack_)
    if (f->fd >= 0) ::close(f->fd);
}

std::size_t Walker::open_handles() const {
  std::size_t n = 0;
  for (const auto& f : stack_) n += f->fd >= 0 ? 1 : 0;
  return n;
}

void Walker::ensure_handle_budget() {
  if (open_handles() < kMaxOpenDirs) return;
  for (auto& f : stack_) {
    if (f->fd < 0) continue;
    std::string_view name;
    unsigned char dtype = DT_UNKNOWN;
    std::vector<std::pair<std::string, unsigned char>> rest;
    while (read_next_name(*f, name, dtype)) rest.emplace_back(std::string(name), dtype);
    ::close(f->fd);
    f->fd = -1;
    f->rest = std::move(rest);
    f->rest_pos = 0;
    spare_buffers_.push_back(std::move(f->buf));
    return;
  }
}

bool Walker::read_next_name(Frame& f, std::string_view& name, unsigned char& dtype) {
  if (f.fd < 0) {
    if (f.rest_pos >= f.rest.size()) return false;
    auto& r = f.rest[f.rest_pos++];
    name = r.first;
    dtype = r.second;
    return true;
  }
  for (;;) {
    if (f.pos >= f.len) {
      if (f.eof) return false;
      ssize_t n = ::getdents64(f.fd, f.buf.get(), kDirBufferSize);
      if (n <= 0) {
        // A read error part-way through a folder ends that folder, like its end.
        f.eof = true;
        return false;
      }
      f.pos = 0;
      f.len = static_cast<std::size_t>(n);
    }
    auto* d = reinterpret_cast<struct dirent64*>(f.buf.get() + f.pos);
    f.pos += d->d_reclen;
    const char* nm = d->d_name;
    if (core::is_dot_or_dotdot(nm)) continue;
    name = std::string_view(nm);
    dtype = d->d_type;
    return true;
  }
}

bool Walker::open_pending(Step& out) {
  ensure_handle_budget();
  const bool is_root = stack_.empty();
  int parent_fd = is_root ? -1 : stack_.back()->fd;
  path_.resize(pending_path_len_);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  if (!is_root) flags |= O_NOFOLLOW;  // only the root may be a link that is followed
  int fd = parent_fd >= 0 ? ::openat(parent_fd, entry_.name_.data(), flags) : ::openat(AT_FDCWD, path_.c_str(), flags);
  if (fd < 0) {
    out = Step::Error;
    return true;
  }
  auto f = std::make_unique<Frame>();
  f->fd = fd;
  f->path_len = pending_path_len_;
  f->depth = pending_depth_;
  if (!spare_buffers_.empty()) {
    f->buf = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  } else {
    f->buf = std::make_unique<char[]>(kDirBufferSize);
  }
  stack_.push_back(std::move(f));
  return false;
}

bool Walker::make_entry(Frame& f, std::string_view name, unsigned char dtype, Step& out) {
  path_.resize(f.path_len);
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  std::size_t name_at = path_.size();
  path_.append(name);
  entry_.path_ = path_;
  entry_.name_ = std::string_view(path_).substr(name_at);
  entry_.depth_ = f.depth + 1;
  entry_.parent_fd_ = f.fd;

  EntryType type = type_of_dtype(dtype);
  if (dtype == DT_UNKNOWN) {
    auto st = entry_.stat(false);
    if (!st) {
      out = Step::Error;
      return true;
    }
    type = type_of_mode(st->st_mode);
  }
  entry_.type_ = type;

  bool enter = type == EntryType::Dir && (!opt_.max_depth || entry_.depth_ < *opt_.max_depth);
  if (type == EntryType::Dir && check_ids_) {
    const char* rel = f.fd >= 0 ? entry_.name_.data() : path_.c_str();
    auto id = statx_id(f.fd >= 0 ? f.fd : AT_FDCWD, rel, AT_SYMLINK_NOFOLLOW);
    if (id) {
      if (std::find(opt_.other_roots.begin(), opt_.other_roots.end(), id->id) != opt_.other_roots.end()) return false;
      if (opt_.same_mount && id->mnt != root_mnt_) enter = false;
    }
  }
  if (enter && !pseudo_mounts_.empty() && is_pseudo_mount(path_)) enter = false;
  if (opt_.filter && !opt_.filter(entry_)) return false;
  descend_pending_ = enter;
  pending_path_len_ = path_.size();
  pending_depth_ = entry_.depth_;
  out = Step::Entry;
  return true;
}

void Walker::find_pseudo_mounts() { pseudo_mounts_ = pseudo_mounts_below(root_); }

bool Walker::is_pseudo_mount(std::string_view path) const { return is_pseudo_mount_in(pseudo_mounts_, root_, path); }

Walker::Step Walker::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return Step::Error;  // then End: nothing to walk
    path_ = root_;
    entry_.path_ = path_;
    auto last = core::last_component(path_);
    root_name_ = last ? *last : path_;
    entry_.name_ = root_name_;
    entry_.depth_ = 0;
    entry_.type_ = type_of_mode(st.st_mode);
    entry_.parent_fd_ = -1;
    if (opt_.same_mount) {
      auto id = statx_id(AT_FDCWD, root_.c_str(), 0);
      root_mnt_ = id ? id->mnt : 0;
    }
    if (opt_.filter && !opt_.filter(entry_)) return Step::End;
    if (entry_.is_dir() && !opt_.enter_pseudo_fs) find_pseudo_mounts();
    descend_pending_ = entry_.is_dir() && (!opt_.max_depth || *opt_.max_depth > 0);
    pending_path_len_ = path_.size();
    pending_depth_ = 0;
    return Step::Entry;
  }
  if (descend_pending_) {
    descend_pending_ = false;
    Step s;
    if (open_pending(s)) return s;
  }
  while (!stack_.empty()) {
    Frame& f = *stack_.back();
    std::string_view name;
    unsigned char dtype = DT_UNKNOWN;
    if (!read_next_name(f, name, dtype)) {
      if (f.fd >= 0) ::close(f.fd);
      if (f.buf) spare_buffers_.push_back(std::move(f.buf));
      stack_.pop_back();
      continue;
    }
    Step s;
    if (make_entry(f, name, dtype, s)) return s;
  }
  return Step::End;
}

namespace {

using Group = std::vector<std::string>;

void walk_in_groups(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                    const std::function<void(const Group& group)>& consume) {
  // Files travel in small groups: handing each one over on its own costs more in scheduling
  // than reading a small file does. `stop` is still asked before every file.
  constexpr std::size_t kGroup = 16;
  Walker walker(root, std::move(options));
  bool ended = false;
  const auto tokens = static_cast<std::size_t>(std::max(4, 2 * tbb::info::default_concurrency()));
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, Group>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& fc) -> Group {
                                      Group group;
                                      while (!ended && group.size() < kGroup) {
                                        auto step = walker.next();
                                        if (step == Walker::Step::End) {
                                          ended = true;
                                          break;
                                        }
                                        if (step == Walker::Step::Error) continue;
                                        if (!walker.entry().is_file()) continue;
                                        if (stop()) {
                                          ended = true;
                                          break;
                                        }
                                        group.emplace_back(walker.entry().path());
                                      }
                                      if (group.empty()) fc.stop();
                                      return group;
                                    }) &
          tbb::make_filter<Group, void>(tbb::filter_mode::parallel, consume));
}

}  // namespace

void parallel_file_walk(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                        const std::function<void(const std::string& path)>& visit) {
  walk_in_groups(root, std::move(options), stop, [&](const Group& group) {
    for (const auto& path : group) visit(path);
  });
}

void parallel_file_walk_at(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                           const std::function<void(const std::string& path, int dirfd, const char* name)>& visit) {
  walk_in_groups(root, std::move(options), stop, [&](const Group& group) {
    // A group's files mostly share a folder: it is looked up once and each file by its name in
    // it, instead of every file by its whole path.
    core::UniqueFd dir;
    std::string_view dir_path;
    bool dir_tried = false;
    for (const auto& path : group) {
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        visit(path, AT_FDCWD, path.c_str());
        continue;
      }
      const std::string_view folder(path.data(), slash);
      if (!dir_tried || folder != dir_path) {
        dir = core::UniqueFd(::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        dir_path = folder;
        dir_tried = true;
      }
      if (dir)
        visit(path, dir.get(), path.c_str() + slash + 1);
      else
        visit(path, AT_FDCWD, path.c_str());
    }
  });
}

namespace {

using Names = std::vector<std::pair<std::string, unsigned char>>;

// One task of the parallel walk: a folder, or a share of a large folder's entries.
struct FolderWork {
  std::string prefix;     // the folder's path as the walk joins it, ending in "/"
  std::size_t depth = 0;  // of the folder
  Names names;            // a share of the folder's entries; empty: read the whole folder
};

// Beyond this many files a folder's entries go to other threads in shares of this size, so that
// one large folder does not leave the other cores idle.
constexpr std::size_t kFolderShare = 1024;

constexpr int kBelowFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// Opens `rel` below `at` in one call that refuses links on every name of the path.
long open_in_one_call(int at, const char* rel) {
  struct open_how how {};
  how.flags = kBelowFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return ::syscall(SYS_openat2, at, rel, &how, sizeof how);
}

// A sandbox that does not know the call may refuse it with EPERM rather than ENOSYS.
bool one_call_refused(int err) { return err == ENOSYS || err == EPERM; }

// Opens a folder below the root by its path relative to the root's handle, refusing links on
// the way: the names were folders when they were read, and a link put there since is not
// followed, as the walker's own handle-by-handle descent would not follow it. A descent one
// name at a time holds a second handle while it opens the next folder. With `descent` the walk
// counts one handle per task: the one-call open is tried first, and a descent takes `descent`
// so that one task at a time holds a second handle. Without it the walk counts two per task.
core::UniqueFd open_below(int root_fd, const std::string& rel, std::mutex* descent) {
  std::unique_lock<std::mutex> lock;
  if (descent) {
    if (rel.size() < PATH_MAX) {
      long fd = open_in_one_call(root_fd, rel.c_str());
      if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
      if (!one_call_refused(errno) && errno != ENAMETOOLONG) return {};
    }
    lock = std::unique_lock(*descent);
  }
  // Kernels or sandboxes without openat2, or a path too long for one call: one name at a time.
  core::UniqueFd cur;
  int at = root_fd;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    core::UniqueFd next(::openat(at, part.c_str(), kBelowFlags));
    if (!next) return {};
    cur = std::move(next);
    at = cur.get();
    i = j + 1;
  }
  return cur;
}

class StatWalk {
 public:
  StatWalk(const std::string& root, const WalkOptions& opt, const std::function<bool()>& stop, const StatVisit& visit)
      : root_(root), opt_(opt), stop_(stop), visit_(visit) {}

  void run() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      if (!stop_()) visit_({}, root_, st);
      return;
    }
    if (!S_ISDIR(st.st_mode) || (opt_.max_depth && *opt_.max_depth == 0)) return;
    root_fd_ = core::UniqueFd(::openat(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!root_fd_) return;
    if (!opt_.enter_pseudo_fs) pseudo_mounts_ = pseudo_mounts_below(root_);
    if (opt_.same_mount) {
      auto id = statx_id(AT_FDCWD, root_.c_str(), 0);
      root_mnt_ = id ? id->mnt : 0;
    }
    check_ids_ = !opt_.other_roots.empty() || opt_.same_mount;
    prefix_len_ = root_.size() + (root_.ends_with('/') ? 0 : 1);
    std::vector<FolderWork> start(1);
    start[0].prefix = root_.ends_with('/') ? root_ : root_ + '/';
    // The arena's size keeps the walk within the walker's limit of open folders: the root's
    // handle and one per running task, plus the second handle of the one descent name by name
    // at a time; or, where the one-call open is refused and every folder is opened name by
    // name, two per running task, which then descend side by side.
    long probe = open_in_one_call(root_fd_.get(), ".");
    one_call_ = probe >= 0 || !one_call_refused(errno);
    if (probe >= 0) ::close(static_cast<int>(probe));
    const int most = static_cast<int>(one_call_ ? kMaxOpenDirs - 2 : (kMaxOpenDirs - 1) / 2);
    const int threads = std::max(1, std::min(tbb::info::default_concurrency(), most));
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_for_each(start.begin(), start.end(),
                             [&](FolderWork& w, tbb::feeder<FolderWork>& feeder) { folder(w, feeder); });
    });
  }

 private:
  void folder(FolderWork& w, tbb::feeder<FolderWork>& feeder) {
    if (stop_()) return;
    core::UniqueFd own;
    int fd = root_fd_.get();
    if (w.prefix.size() > prefix_len_) {
      own = open_below(fd, w.prefix.substr(prefix_len_, w.prefix.size() - prefix_len_ - 1),
                       one_call_ ? &descent_ : nullptr);
      if (!own) return;
      fd = own.get();
    }
    if (!w.names.empty()) {
      for (const auto& [name, dtype] : w.names) entry(fd, w, name, dtype, feeder);
      return;
    }
    auto buf = std::make_unique_for_overwrite<char[]>(kDirBufferSize);
    std::size_t files = 0;
    Names share;
    for (;;) {
      // A read error part-way through a folder ends that folder, like its end.
      ssize_t n = ::getdents64(fd, buf.get(), kDirBufferSize);
      if (n <= 0) break;
      for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
        auto* d = reinterpret_cast<struct dirent64*>(buf.get() + pos);
        pos += d->d_reclen;
        if (core::is_dot_or_dotdot(d->d_name)) continue;
        if (d->d_type == DT_DIR || ++files <= kFolderShare) {
          entry(fd, w, d->d_name, d->d_type, feeder);
          continue;
        }
        share.emplace_back(d->d_name, d->d_type);
        if (share.size() == kFolderShare) feeder.add(FolderWork{w.prefix, w.depth, std::exchange(share, {})});
      }
    }
    for (const auto& [name, dtype] : share) entry(fd, w, name, dtype, feeder);
  }

  void entry(int fd, const FolderWork& w, const std::string_view name, unsigned char dtype,
             tbb::feeder<FolderWork>& feeder) {
    struct stat st {};
    bool have_stat = false;
    EntryType type = type_of_dtype(dtype);
    if (dtype == DT_UNKNOWN) {
      if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = type_of_mode(st.st_mode);
      have_stat = true;  // for a regular file the same as following links
    }
    if (type == EntryType::File) {
      if (stop_()) return;
      if (!have_stat && ::fstatat(fd, name.data(), &st, 0) != 0) return;
      visit_(w.prefix, name, st);
      return;
    }
    if (type != EntryType::Dir) return;
    const std::size_t depth = w.depth + 1;
    if (opt_.max_depth && depth >= *opt_.max_depth) return;
    if (check_ids_) {
      if (auto id = statx_id(fd, name.data(), AT_SYMLINK_NOFOLLOW)) {
        if (std::find(opt_.other_roots.begin(), opt_.other_roots.end(), id->id) != opt_.other_roots.end()) return;
        if (opt_.same_mount && id->mnt != root_mnt_) return;
      }
    }
    std::string path = w.prefix;
    path.append(name);
    if (!pseudo_mounts_.empty() && is_pseudo_mount_in(pseudo_mounts_, root_, path)) return;
    path.push_back('/');
    feeder.add(FolderWork{std::move(path), depth, {}});
  }

  const std::string& root_;
  const WalkOptions& opt_;
  const std::function<bool()>& stop_;
  const StatVisit& visit_;
  core::UniqueFd root_fd_;
  std::mutex descent_;
  bool one_call_ = true;
  std::size_t prefix_len_ = 0;
  std::vector<std::string> pseudo_mounts_;
  std::uint64_t root_mnt_ = 0;
  bool check_ids_ = false;
};

}  // namespace

void parallel_stat_walk(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                        const StatVisit& visit) {
  StatWalk(root, options, stop, visit).run();
}

}  // namespace qv::scan
