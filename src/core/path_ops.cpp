#include "core/path_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/moves.hpp"
#include "core/utf8.hpp"

namespace qv::core {

namespace {

using Fd = UniqueFd;

// Byte ranges of the components of a path; "." is dropped except at the start of a relative
// path, and empty components (doubled or trailing slashes) are dropped.
struct Comp {
  std::size_t begin, end;
};
std::vector<Comp> components(std::string_view p) {
  std::vector<Comp> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t b = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i == b) break;
    std::string_view c = p.substr(b, i - b);
    if (c == "." && !(b == 0)) continue;
    out.push_back({b, i});
  }
  return out;
}

int copy_data(int in, int out) {
  bool use_range = true;
  std::vector<char> buf;
  for (;;) {
    if (use_range) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return errno;
      use_range = false;
      buf.resize(1 << 20);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
}

int copy_regular(int sdir, const char* sname, int ddir, const char* dname, bool follow) {
  Fd in(::openat(sdir, sname, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  // The item may have been swapped for something else since it was looked at.
  if (!S_ISREG(st.st_mode)) return ENOTSUP;
  Fd out(::openat(ddir, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  int err = copy_data(in.get(), out.get());
  if (err == 0) {
    // Permissions and times travel where the target file system keeps them (FAT does not);
    // set-id bits stay behind, as with an ordinary copy.
    ::fchmod(out.get(), st.st_mode & 0777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
  }
  if (err != 0) ::unlinkat(ddir, dname, 0);
  return err;
}

// The folders from a walk's top down to the one being worked on. Only the deepest few hold an
// open handle, so that a tree of any depth is copied or removed within a few descriptors; a
// folder whose handle was closed is opened again from the nearest open one above it, name by
// name without following links, and must still be the folder it was.
class FolderChain {
 public:
  explicit FolderChain(int top) : top_(top) {}  // `top` stays the caller's
  // The handle of the deepest folder; -1 with errno set.
  int fd() { return levels_.empty() ? top_ : open_level(levels_.size() - 1); }
  // Enters the folder `name` of the deepest one; 0 or the errno.
  int enter(const std::string& name) {
    const int parent = fd();
    if (parent < 0) return errno;
    Fd f(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0) return errno;
    levels_.push_back({name, st.st_dev, st.st_ino, std::move(f)});
    trim();
    return 0;
  }
  void leave() { levels_.pop_back(); }
  std::size_t depth() const { return levels_.size(); }
  const std::string& deepest_name() const { return levels_.back().name; }

 private:
  static constexpr std::size_t kMaxOpen = 8;
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    Fd fd;
  };

  int open_level(std::size_t i) {
    if (levels_[i].fd) return levels_[i].fd.get();
    std::size_t k = i;
    while (k > 0 && !levels_[k - 1].fd) --k;
    for (; k <= i; ++k) {
      const int parent = k == 0 ? top_ : levels_[k - 1].fd.get();
      Fd f(::openat(parent, levels_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!f || ::fstat(f.get(), &st) != 0) return -1;
      if (st.st_dev != levels_[k].dev || st.st_ino != levels_[k].ino) {
        errno = ESTALE;  // moved or replaced while the walk was below it
        return -1;
      }
      levels_[k].fd = std::move(f);
      trim();
    }
    return levels_[i].fd.get();
  }
  // Closes the shallowest handles beyond the budget; the deepest stay open.
  void trim() {
    std::size_t open = 0;
    for (const auto& l : levels_) open += l.fd ? 1 : 0;
    for (auto& l : levels_) {
      if (open <= kMaxOpen) break;
      if (l.fd) {
        l.fd = Fd();
        --open;
      }
    }
  }

  int top_;
  std::vector<Level> levels_;
};

// The names of an open folder; errno on failure.
int list_names(int dirfd, std::vector<std::string>& out) {
  out.clear();
  UniqueDir d = open_dir_at(dirfd);
  if (!d) return errno;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (de == nullptr) return errno;
    if (!is_dot_or_dotdot(de->d_name)) out.emplace_back(de->d_name);
  }
}

// Copies what is not a folder: a regular file, a link as a link, a FIFO as a new FIFO.
int copy_leaf(int sdir, const char* sname, int ddir, const char* dname, const struct stat& st, bool follow) {
  if (S_ISREG(st.st_mode)) return copy_regular(sdir, sname, ddir, dname, follow);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      ssize_t n = ::readlinkat(sdir, sname, target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<std::size_t>(n) < target.size()) {
        target[static_cast<std::size_t>(n)] = 0;
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.data(), ddir, dname) != 0) return errno;
    return 0;
  }
  // A FIFO is remade empty; opening it would block on a missing writer.
  if (S_ISFIFO(st.st_mode)) return ::mkfifoat(ddir, dname, st.st_mode & 0777) == 0 ? 0 : errno;
  return ENOTSUP;
}

void copy_folder_attributes(int fd, const struct stat& st) {
  ::fchmod(fd, st.st_mode & 0777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
}

// What an item visitor of walk_tree returns to have the walk enter the folder it was shown.
constexpr int kEnter = -1;

// Walks the tree below the open folder `top` (described by `top_st`) depth first within a few
// descriptors: the names of each folder on the current path are read before its items are
// visited, so that no listing stays open below it. `item(dirfd, folder, name, st)` is shown
// every item (lstat) and returns 0, kEnter for a folder to walk into, or an errno that ends the
// walk; `left(dirfd, folder, is_top)` is told when a folder's items are done.
template <class Item, class Left>
int walk_tree(int top, const struct stat& top_st, Item&& item, Left&& left) {
  FolderChain chain(top);
  struct Frame {
    std::vector<std::string> names;
    std::size_t next = 0;
    struct stat st {};
  };
  std::vector<Frame> frames(1);
  frames[0].st = top_st;
  if (int err = list_names(top, frames[0].names)) return err;
  while (!frames.empty()) {
    const int fd = chain.fd();
    if (fd < 0) return errno;
    Frame& f = frames.back();
    if (f.next == f.names.size()) {
      const bool is_top = frames.size() == 1;
      if (int err = left(fd, f.st, is_top)) return err;
      frames.pop_back();
      if (!is_top) chain.leave();
      continue;
    }
    const std::string name = f.names[f.next++];
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (const int r = item(fd, f.st, name, st); r != kEnter) {
      if (r != 0) return r;
      continue;
    }
    if (int err = chain.enter(name)) return err;
    Frame child;
    child.st = st;
    const int child_fd = chain.fd();
    if (child_fd < 0) return errno;
    if (int err = list_names(child_fd, child.names)) return err;
    frames.push_back(std::move(child));
  }
  return 0;
}

// Copies a folder with its tree; the target's folders follow the source's walk on a chain of
// their own.
int copy_folder(int sdir, const char* sname, int ddir, const char* dname, const struct stat& st, bool follow,
                bool* made_top) {
  if (::mkdirat(ddir, dname, 0700) != 0) return errno;
  if (made_top != nullptr) *made_top = true;
  Fd src_top(::openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!src_top) return errno;
  Fd dst_top(::openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst_top) return errno;
  FolderChain dst(dst_top.get());
  return walk_tree(
      src_top.get(), st,
      [&](int sfd, const struct stat&, const std::string& name, const struct stat& cst) -> int {
        const int dfd = dst.fd();
        if (dfd < 0) return errno;
        if (!S_ISDIR(cst.st_mode)) return copy_leaf(sfd, name.c_str(), dfd, name.c_str(), cst, false);
        if (::mkdirat(dfd, name.c_str(), 0700) != 0) return errno;
        if (int err = dst.enter(name)) return err;
        return kEnter;
      },
      [&](int, const struct stat& folder, bool is_top) -> int {
        const int dfd = dst.fd();
        if (dfd < 0) return errno;
        copy_folder_attributes(dfd, folder);
        if (!is_top) dst.leave();
        return 0;
      });
}

int copy_entry(int sdir, const char* sname, int ddir, const char* dname, bool follow, bool* made_top) {
  struct stat st {};
  if (::fstatat(sdir, sname, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return copy_folder(sdir, sname, ddir, dname, st, follow, made_top);
  return copy_leaf(sdir, sname, ddir, dname, st, follow);
}

// Removes everything inside the open folder `dirfd`, depth first. The deepest folder is read
// again from its start after each subfolder it held was removed: what is gone no longer shows,
// so no listing stays open while the walk is below it. `removed_any` tells whether anything
// was removed before a failure.
int remove_contents(int dirfd, bool& removed_any) {
  FolderChain chain(dirfd);
  for (;;) {
    const int fd = chain.fd();
    if (fd < 0) return errno;
    std::string sub;
    {
      UniqueDir d = open_dir_at(fd);
      if (!d) return errno;
      for (;;) {
        errno = 0;
        struct dirent* de = ::readdir(d.get());
        if (de == nullptr) {
          if (errno != 0) return errno;
          break;
        }
        if (is_dot_or_dotdot(de->d_name)) continue;
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
          }
          is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
          sub = de->d_name;
          break;
        }
        if (::unlinkat(fd, de->d_name, 0) != 0) {
          if (errno == ENOENT) continue;
          return errno;
        }
        removed_any = true;
      }
    }
    if (!sub.empty()) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is refused, never entered.
      if (int err = chain.enter(sub); err != 0 && err != ENOENT) return err;
      continue;
    }
    if (chain.depth() == 0) return 0;
    const std::string name = chain.deepest_name();
    chain.leave();
    const int parent = chain.fd();
    if (parent < 0) return errno;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    removed_any = true;
  }
}

// remove_tree, telling whether anything was removed before a failure.
Result<void> remove_tree_noting(const std::string& path, bool& removed_any) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_result(errno);
  if (!S_ISDIR(st.st_mode)) return errno_result(::unlink(path.c_str()) == 0 ? 0 : errno);
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_result(errno);
    QV_TRY(errno_result(remove_contents(fd.get(), removed_any)));
  }
  return errno_result(::rmdir(path.c_str()) == 0 ? 0 : errno);
}

// Whether the folder `dirfd` (described by `folder`) lets this user remove its item `item`:
// a read-only file system, a folder without write and search permission, or a sticky folder
// owned by neither refuse. 0 or the errno a removal would meet.
int removal_refused(int dirfd, const struct stat& folder, const struct stat& item) {
  if (::faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
  const uid_t me = ::geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && me != item.st_uid && me != folder.st_uid) return EPERM;
  return 0;
}

// Whether `path` can be removed with everything below it, tested before anything is copied,
// so that a move out of a place that keeps its items never leaves a second copy behind.
int tree_removal_refused(const std::string& path) {
  auto name = last_component(path);
  if (!name) return EINVAL;
  std::string parent = parent_text(path).value_or(".");
  if (parent.empty()) parent = ".";
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {}, item {};
  if (!pfd || ::fstat(pfd.get(), &folder) != 0) return errno;
  if (::fstatat(pfd.get(), name->c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (int err = removal_refused(pfd.get(), folder, item)) return err;
  if (!S_ISDIR(item.st_mode)) return 0;
  Fd top(::openat(pfd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return errno;
  return walk_tree(
      top.get(), item,
      [](int fd, const struct stat& dir, const std::string&, const struct stat& child) -> int {
        if (int err = removal_refused(fd, dir, child)) return err;
        return S_ISDIR(child.st_mode) ? kEnter : 0;
      },
      [](int, const struct stat&, bool) { return 0; });
}

}  // namespace

std::string item_path(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      return std::string(path);
    }
  }
}

Result<std::string> resolve_shown_path(std::string_view path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (path.find(kReplacement) == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      out += '/';
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(i, end - i);
    i = end;
    if (comp.find(kReplacement) == std::string_view::npos) {
      out.append(comp);
      continue;
    }
    const std::string folder = out.empty() ? "." : out;
    std::vector<std::string> matches;
    if (UniqueDir d = open_dir(folder.c_str())) {
      while (struct dirent* de = ::readdir(d.get())) {
        const std::string_view n(de->d_name);
        if (n == comp || (!is_valid_utf8(n) && to_valid_utf8(n) == comp)) matches.emplace_back(n);
      }
    }
    if (matches.size() > 1) {
      return std::unexpected(AppErrorKind::other(
          fmt::format("Ambiguous name: {} stands for {} items in {} whose names differ only in bytes that are not "
                      "valid UTF-8; nothing was changed",
                      to_valid_utf8(comp), matches.size(), to_valid_utf8(item_path(folder)))));
    }
    out.append(matches.empty() ? std::string(comp) : matches.front());
  }
  return out;
}

std::optional<std::string> last_component(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  std::string_view last = path.substr(comps.back().begin, comps.back().end - comps.back().begin);
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_text(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  if (comps.size() >= 2) return std::string(path.substr(0, comps[comps.size() - 2].end));
  return std::string(!path.empty() && path.front() == '/' ? "/" : "");
}

std::string plain_path(std::string_view path) {
  std::string out(!path.empty() && path.front() == '/' ? "/" : "");
  for (const Comp& c : components(path)) {
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(path.substr(c.begin, c.end - c.begin));
  }
  return out;
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  return fmt::format("{} ({})", name, n);
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  if (n == 0 || dot == std::string_view::npos || dot == 0) return numbered_name(name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<std::string> canonical_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(AppErrorKind::from_errno(errno));
  std::string out(r);
  std::free(r);
  return out;
}

bool is_same_or_inside(std::string_view outer, std::string_view inner) {
  if (inner.substr(0, outer.size()) != outer) return false;
  return inner.size() == outer.size() || (!outer.empty() && outer.back() == '/') || inner[outer.size()] == '/';
}

Result<void> copy_item_noreplace(const std::string& from, const std::string& to, bool follow_top) {
  bool made = false;
  const int err = copy_entry(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), follow_top, &made);
  // Half a tree is no copy: what this call made goes again.
  if (err != 0 && made) (void)remove_tree(to);
  return errno_result(err);
}

Result<std::string> copy_to_free_name(const std::string& from, std::string_view dir, std::string_view name,
                                      bool follow_top) {
  bool deep_collision = false;
  auto copied = place_with_free_name(dir, name, [&](const std::string& t) {
    bool made = false;
    int err = copy_entry(AT_FDCWD, from.c_str(), AT_FDCWD, t.c_str(), follow_top, &made);
    if (err != 0 && made) (void)remove_tree(t);
    // A name taken inside the new folder (a case-insensitive target meeting "a" and "A") is
    // a failure of this copy, not a reason to start another one under the next name.
    if (err == EEXIST && made) {
      deep_collision = true;
      err = EIO;
    }
    return errno_result(err);
  });
  if (!copied && deep_collision) return std::unexpected(AppErrorKind::from_errno(EEXIST));
  return copied;
}

Result<void> remove_tree(const std::string& path) {
  bool removed_any = false;
  return remove_tree_noting(path, removed_any);
}

core::Result<std::string> move_into(const std::string& from, std::string_view dir, std::string_view name,
                                    bool copy_across_devices, MoveBatch* batch) {
  MoveBatch own;
  MoveBatch& following = batch != nullptr ? *batch : own;
  following.before(from, dir, name);
  auto moved = place_with_free_name(dir, name, [&](const std::string& t) { return rename_noreplace(from, t); });
  if (moved) following.moved(from, *moved);
  if (moved || moved.error().os_error != EXDEV || !copy_across_devices) return moved;
  auto failure = [&](int err) {
    AppErrorKind e = AppErrorKind::from_errno(err);
    e.message = fmt::format("{}: {}", to_valid_utf8(from), e.message);
    return std::unexpected(std::move(e));
  };
  if (int err = tree_removal_refused(from)) return failure(err);
  std::string copied = QV_TRY(copy_to_free_name(from, dir, name, false));
  following.placed_copy(from, copied);
  // The source goes only once the whole copy is in place. Should its removal still fail, a
  // source left whole keeps its place and the copy goes; a source already partly removed
  // leaves the copy as the one whole tree.
  bool removed_any = false;
  if (auto removed = remove_tree_noting(from, removed_any); !removed) {
    if (!removed_any) (void)remove_tree(copied);
    return failure(removed.error().os_error);
  }
  following.moved(from, copied);
  return copied;
}

}  // namespace qv::core
