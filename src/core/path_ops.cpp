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

int copy_entry(int sdir, const char* sname, int ddir, const char* dname, bool follow, bool* made_top);

int copy_folder(int sdir, const char* sname, int ddir, const char* dname, const struct stat& st, bool follow,
                bool* made_top) {
  if (::mkdirat(ddir, dname, 0700) != 0) return errno;
  if (made_top != nullptr) *made_top = true;
  Fd src(::openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!src) return errno;
  Fd dst(::openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return errno;
  UniqueDir d = open_dir_at(src.get());
  if (!d) return errno;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    if (is_dot_or_dotdot(de->d_name)) continue;
    if (int err = copy_entry(src.get(), de->d_name, dst.get(), de->d_name, false, nullptr)) return err;
  }
  ::fchmod(dst.get(), st.st_mode & 0777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(dst.get(), times);
  return 0;
}

int copy_entry(int sdir, const char* sname, int ddir, const char* dname, bool follow, bool* made_top) {
  struct stat st {};
  if (::fstatat(sdir, sname, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISREG(st.st_mode)) return copy_regular(sdir, sname, ddir, dname, follow);
  if (S_ISDIR(st.st_mode)) return copy_folder(sdir, sname, ddir, dname, st, follow, made_top);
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

int remove_contents(int dirfd) {
  UniqueDir d = open_dir_at(dirfd);
  if (!d) return errno;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (de == nullptr) return errno;
    if (is_dot_or_dotdot(de->d_name)) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is refused, never entered.
      Fd child(::openat(dirfd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return errno;
      }
      if (int err = remove_contents(child.get())) return err;
    }
    if (::unlinkat(dirfd, de->d_name, is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return errno;
  }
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
  return errno_result(copy_entry(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), follow_top, nullptr));
}

Result<std::string> copy_to_free_name(const std::string& from, std::string_view dir, std::string_view name,
                                      bool follow_top) {
  bool deep_collision = false;
  auto copied = place_with_free_name(dir, name, [&](const std::string& t) {
    bool made = false;
    int err = copy_entry(AT_FDCWD, from.c_str(), AT_FDCWD, t.c_str(), follow_top, &made);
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_result(errno);
  if (!S_ISDIR(st.st_mode)) return errno_result(::unlink(path.c_str()) == 0 ? 0 : errno);
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_result(errno);
    QV_TRY(errno_result(remove_contents(fd.get())));
  }
  return errno_result(::rmdir(path.c_str()) == 0 ? 0 : errno);
}

core::Result<std::string> move_into(const std::string& from, std::string_view dir, std::string_view name,
                                    bool copy_across_devices, MoveBatch* batch) {
  MoveBatch own;
  MoveBatch& following = batch != nullptr ? *batch : own;
  following.before(from, dir, name);
  auto moved = place_with_free_name(dir, name, [&](const std::string& t) { return rename_noreplace(from, t); });
  if (moved) following.moved(from, *moved);
  if (moved || moved.error().os_error != EXDEV || !copy_across_devices) return moved;
  std::string copied = QV_TRY(copy_to_free_name(from, dir, name, false));
  following.placed_copy(from, copied);
  // The source goes only once the whole copy is in place.
  QV_TRY(remove_tree(from));
  following.moved(from, copied);
  return copied;
}

}  // namespace qv::core
