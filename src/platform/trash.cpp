#include "platform/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/path_ops.hpp"
#include "core/utf8.hpp"
#include "platform/mounts.hpp"

namespace qv::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr std::size_t kMaxInfoBytes = 64 * 1024;
constexpr std::size_t kMaxSizesBytes = 16 * 1024 * 1024;

using Fd = core::UniqueFd;

// "<what>: <the system's description>", keeping the errno.
core::AppErrorKind fail(std::string_view what, int err) {
  return core::AppErrorKind::other_os(fmt::format("{}: {}", core::to_valid_utf8(what), core::errno_text(err)), err);
}

using core::is_dot_or_dotdot;

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a small regular file without following a link at its place or blocking on a FIFO.
std::optional<std::string> read_small_file(int dirfd, const char* name, std::size_t cap) {
  auto f = core::open_regular_file_at(dirfd, name, O_NOFOLLOW);
  if (!f || f->size > cap) return std::nullopt;
  auto text = core::read_up_to(f->fd.get(), static_cast<std::uint64_t>(cap) + 1);
  if (!text || text->size() > cap) return std::nullopt;
  return std::move(*text);
}

// ---- .trashinfo contents -------------------------------------------------------------------

std::string deletion_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// DeletionDate is local time without a zone, as every trash implementation writes it.
std::int64_t parse_deletion_date(std::string_view v) {
  std::string s(v);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
      static_cast<std::size_t>(used) != s.size())
    return 0;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool has_dotdot_component(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<TrashInfo> parse_trashinfo(std::string_view text) {
  TrashInfo f;
  bool in_group = false, have_path = false, have_date = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!in_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Path" && !have_path) {
      f.path = trash_path_decode(value);
      have_path = true;
    } else if (key == "DeletionDate" && !have_date) {
      f.deleted_at = parse_deletion_date(value);
      have_date = true;
    }
  }
  // A place with ".." in it could point a restore anywhere; the shared format forbids it.
  if (!have_path || f.path.empty() || core::has_nul(f.path) || has_dotdot_component(f.path)) return std::nullopt;
  return f;
}

namespace {

// The name an item takes inside files/: its own name, then "name.2", "name.3", ...; cut so
// that the info file's name still fits the file system's limit.
std::string trash_name_for(std::string_view name, unsigned n) {
  std::string suffix = n <= 1 ? std::string() : "." + std::to_string(n);
  const std::size_t limit = NAME_MAX - kInfoSuffix.size() - suffix.size();
  std::string base(name.substr(0, limit));
  if (name.size() > limit) {
    // Never end inside a multi-byte character.
    for (int k = 0; k < 3 && !core::is_valid_utf8(base) && !base.empty(); ++k) base.pop_back();
  }
  return base + suffix;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether another item of files/ reads as `tname` once both are made valid UTF-8 ("x\xFF"
// beside "x\uFFFD"): the two would share one id, so such a name is passed over like a taken one.
bool look_alike_taken(const std::string& files_dir, const std::string& tname) {
  const std::string shown = core::to_valid_utf8(tname);
  if (shown.find(kReplacement) == std::string::npos) return false;
  core::UniqueDir d = core::open_dir(files_dir.c_str());
  if (!d) return false;
  while (const dirent* de = ::readdir(d.get())) {
    const std::string_view n = de->d_name;
    if (n != tname && core::to_valid_utf8(n) == shown) return true;
  }
  return false;
}

// The path with each byte that is not part of valid UTF-8 written as %XX.
std::string escaped_text(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::string seq;
    const std::size_t n = core::copy_utf8_seq(seq, path, i);
    if (seq == kReplacement && path.substr(i, n) != kReplacement) {
      for (std::size_t k = i; k < i + n; ++k) out += fmt::format("%{:02X}", static_cast<unsigned char>(path[k]));
    } else {
      out += seq;
    }
    i += n;
  }
  return out;
}

// Look-alike paths (another program's, or left from before look-alikes were passed over) share
// one text: the item whose path is that text keeps it as its id, which a page may hold from
// before, and the others take their escaped paths.
void give_distinct_ids(std::vector<TrashEntry>& entries) {
  std::map<std::string, std::vector<std::size_t>> by_id;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    by_id[entries[i].id].push_back(i);
    taken.insert(entries[i].id);
  }
  for (const auto& [id, group] : by_id) {
    if (group.size() < 2) continue;
    for (std::size_t i : group) {
      TrashEntry& e = entries[i];
      e.look_alike = true;
      if (e.files_path == id) continue;
      std::string distinct = escaped_text(e.files_path);
      while (!taken.insert(distinct).second) distinct += '~';
      e.id = std::move(distinct);
    }
  }
}

// ---- trash folders --------------------------------------------------------------------------

struct TrashDir {
  std::string dir;
  std::string topdir;  // the folder relative Path values start from
  bool home = false;
};

bool user_owned_dir(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::getuid(); }

// A folder of this user, made with mode 0700 when missing. Only the home trash may be a link
// (the user's own choice); on a shared disk a link could send items anywhere.
int make_user_dir(const std::string& path, bool allow_link = false) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if ((allow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::getuid()) return EPERM;
  return 0;
}

int ensure_trash_layout(const std::string& dir, bool home = false) {
  if (int err = make_user_dir(dir, home)) return err;
  if (int err = make_user_dir(dir + "/files")) return err;
  return make_user_dir(dir + "/info");
}

std::string parent_of(const std::string& path) {
  auto p = core::parent_text(path);
  return p && !p->empty() ? *p : std::string("/");
}

// The highest folder above `dir` (inclusive) on the same file system.
std::string find_topdir(std::string dir, dev_t dev) {
  while (dir != "/") {
    std::string up = parent_of(dir);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return dir;
    dir = up;
  }
  return dir;
}

std::string uid_text() { return std::to_string(::getuid()); }

// $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder and no link, else $topdir/.Trash-$uid.
core::Result<TrashDir> topdir_trash(const std::string& topdir, dev_t dev) {
  std::string shared = core::join_path(topdir, ".Trash");
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    std::string d = core::join_path(shared, uid_text());
    struct stat ds {};
    if (ensure_trash_layout(d) == 0 && ::stat(d.c_str(), &ds) == 0 && ds.st_dev == dev) return TrashDir{d, topdir, false};
  }
  std::string own = core::join_path(topdir, ".Trash-" + uid_text());
  if (int err = ensure_trash_layout(own)) return std::unexpected(fail(own, err));
  if (::stat(own.c_str(), &st) != 0) return std::unexpected(fail(own, errno));
  if (st.st_dev != dev) return std::unexpected(fail(own, EXDEV));
  return TrashDir{own, topdir, false};
}

// The trash an item on device `dev` below `canon_parent` goes to: the home trash when it is on
// the same file system, else the trash at the top of the item's own file system. Nothing is
// copied across file systems.
core::Result<TrashDir> trash_for(const std::string& canon_parent, dev_t dev) {
  if (auto home = home_trash_dir()) {
    std::string data_home = parent_of(*home);
    std::error_code ec;
    fs::create_directories(data_home, ec);
    struct stat st {};
    if (::stat(data_home.c_str(), &st) == 0 && st.st_dev == dev) {
      if (int err = ensure_trash_layout(*home, true)) return std::unexpected(fail(*home, err));
      if (::stat(home->c_str(), &st) == 0 && st.st_dev == dev) return TrashDir{*home, data_home, true};
    }
  }
  return topdir_trash(find_topdir(canon_parent, dev), dev);
}

// Every existing trash of this user, each folder once.
std::vector<TrashDir> existing_trashes() {
  std::vector<TrashDir> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const std::string& dir, const std::string& topdir, bool home) {
    struct stat st {};
    if ((home ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0 || !user_owned_dir(st)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    out.push_back({dir, topdir, home});
  };
  if (auto home = home_trash_dir()) add(*home, parent_of(*home), true);
  for (const auto& m : read_mounts()) {
    if (m.mount_path.empty() || is_pseudo_fs(m.fs_type)) continue;
    std::string shared = core::join_path(m.mount_path, ".Trash");
    struct stat st {};
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)
      add(core::join_path(shared, uid_text()), m.mount_path, false);
    add(core::join_path(m.mount_path, ".Trash-" + uid_text()), m.mount_path, false);
  }
  return out;
}

// ---- directorysizes -------------------------------------------------------------------------

std::mutex g_sizes_mu;

// Rewrites the directorysizes cache of one trash: `keep` decides per line (given the item name
// it is for); `extra` is appended. Lines of items that have left files/ go too.
void rewrite_directory_sizes(const std::string& trash_dir, const std::function<bool(const std::string&)>& keep,
                             const std::string& extra) {
  std::lock_guard lock(g_sizes_mu);
  std::string file = trash_dir + "/directorysizes";
  std::optional<std::string> old = read_small_file(AT_FDCWD, file.c_str(), kMaxSizesBytes);
  if (!old && extra.empty()) return;
  std::string out;
  std::string_view text = old ? std::string_view(*old) : std::string_view();
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t a = line.find(' ');
    std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::string name = trash_path_decode(line.substr(b + 1));
    struct stat st {};
    if (name.empty() || !keep(name) || ::lstat((trash_dir + "/files/" + name).c_str(), &st) != 0) continue;
    out.append(line);
    out += '\n';
  }
  out += extra;
  if (old && *old == out) return;
  // A cache: a failed write leaves the old file, which readers check against the info files.
  (void)core::write_file_atomically(file, out);
}

void record_directory_size(const std::string& trash_dir, const std::string& tname, std::uint64_t disk,
                           const std::string& info_path) {
  struct stat st {};
  if (::stat(info_path.c_str(), &st) != 0) return;
  rewrite_directory_sizes(
      trash_dir, [&](const std::string& n) { return n != tname; },
      fmt::format("{} {} {}\n", disk, static_cast<long long>(st.st_mtime), trash_path_encode(tname)));
}

void forget_directory_sizes(const std::string& trash_dir, const std::set<std::string>& names) {
  rewrite_directory_sizes(
      trash_dir, [&](const std::string& n) { return !names.contains(n); }, std::string());
}

// Whether an item of another file system's trash would go back anywhere but below that file
// system's top folder. Such a trash is outside input (any removable drive may bring one), and
// its info files can name any place: an absolute path elsewhere, or a path through a link or
// onto another file system mounted below the top. The nearest folder above the place that
// exists now must lie below the top folder and on the trash's own file system.
bool outside_its_volume(const TrashEntry& e) {
  if (e.volume_top.empty()) return false;
  const std::string place = core::plain_path(e.original_path);
  const std::string top = core::plain_path(e.volume_top);
  if (place == top || !core::is_same_or_inside(top, place)) return true;
  std::string above = parent_of(place);
  struct stat st {};
  while (::stat(above.c_str(), &st) != 0) {
    if (errno != ENOENT || above == top || above == "/") return true;
    above = parent_of(above);
  }
  struct stat trash_st {};
  auto real_above = core::canonical_path(above);
  auto real_top = core::canonical_path(top);
  return !real_above || !real_top || !core::is_same_or_inside(*real_top, *real_above) ||
         ::stat(e.trash_dir.c_str(), &trash_st) != 0 || trash_st.st_dev != st.st_dev;
}

// Puts a trashed item back across file systems: a copy (links as links), then removal of the
// trash's copy once the whole copy is in place. A taken place is EEXIST before anything else
// (a copy that fails early, as a socket or an unreadable file does, must not hide that the
// place is taken), and a failed copy takes away only what it made itself.
core::Result<void> copy_back(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(core::AppErrorKind::from_errno(EEXIST));
  QV_TRY(core::copy_item_noreplace(from, to, false));
  return core::remove_tree(from);
}

}  // namespace

std::string trash_path_encode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trash_path_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TreeUsage tree_usage(const std::string& dir) {
  TreeUsage u;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return u;
  u.disk += static_cast<std::uint64_t>(st.st_blocks) * 512;
  std::set<std::pair<dev_t, ino_t>> linked;  // hard-linked files take their blocks once
  // Folders wait on a list rather than the call stack, and each is closed before the next
  // opens, so depth costs neither stack nor file handles.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    std::string d = std::move(pending.back());
    pending.pop_back();
    core::UniqueDir dp = core::open_dir(d.c_str(), O_NOFOLLOW);
    if (!dp) continue;
    while (struct dirent* de = ::readdir(dp.get())) {
      if (is_dot_or_dotdot(de->d_name)) continue;
      struct stat cs {};
      if (::fstatat(::dirfd(dp.get()), de->d_name, &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(cs.st_mode) && cs.st_nlink > 1 && !linked.insert({cs.st_dev, cs.st_ino}).second) {
        u.bytes += static_cast<std::uint64_t>(cs.st_size);
        continue;
      }
      u.disk += static_cast<std::uint64_t>(cs.st_blocks) * 512;
      if (S_ISDIR(cs.st_mode))
        pending.push_back(core::join_path(d, de->d_name));
      else
        u.bytes += static_cast<std::uint64_t>(cs.st_size);
    }
  }
  return u;
}

std::optional<std::string> home_trash_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x != nullptr && x[0] == '/') return core::join_path(x, "Trash");
  auto home = core::resolve_home_dir();
  if (!home) return std::nullopt;
  return core::join_path(*home, ".local/share/Trash");
}

core::Result<std::string> trash_item(const std::string& path, std::optional<std::uint64_t> dir_disk_usage) {
  if (core::has_nul(path)) return std::unexpected(core::AppErrorKind::other("the path holds a NUL byte"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fail(path, errno));
  auto name = core::last_component(path);
  if (!name)
    return std::unexpected(core::AppErrorKind::other(core::to_valid_utf8(path) + ": the path names no item"));
  auto parent = core::parent_text(path);
  auto canon = core::canonical_path(parent && !parent->empty() ? *parent : std::string("."));
  if (!canon) return std::unexpected(fail(path, canon.error().os_error));
  const std::string original = core::join_path(*canon, *name);

  const TrashDir td = QV_TRY(trash_for(*canon, st.st_dev));
  std::string trash_real = core::canonical_path(td.dir).value_or(td.dir);
  if (core::is_same_or_inside(original, trash_real))
    return std::unexpected(core::AppErrorKind::other(core::to_valid_utf8(path) + ": the trash cannot go into itself"));
  if (core::is_same_or_inside(trash_real, original))
    return std::unexpected(core::AppErrorKind::other(core::to_valid_utf8(path) + ": the item is in the trash already"));

  // The home trash keeps absolute places; the trash of another file system keeps them
  // relative to its top folder, so that they stay right wherever the disk is mounted next.
  std::string recorded = original;
  if (!td.home) {
    std::string top = core::canonical_path(td.topdir).value_or(td.topdir);
    if (top == "/")
      recorded = original.substr(1);
    else if (original.size() > top.size() && core::is_same_or_inside(top, original))
      recorded = original.substr(top.size() + 1);
  }
  const std::string info =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_path_encode(recorded), deletion_date_now());

  for (unsigned n = 1; n < 100000; ++n) {
    std::string tname = trash_name_for(*name, n);
    if (look_alike_taken(td.dir + "/files", tname)) continue;
    std::string info_path = td.dir + "/info/" + tname + std::string(kInfoSuffix);
    // The info file comes first and is created exclusively: it reserves the name in files/
    // against every other program trashing at the same moment.
    Fd fd(::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(fail(info_path, errno));
    }
    auto written = core::write_all(fd.get(), info);
    if (written && ::fsync(fd.get()) != 0) written = core::errno_result(errno);
    if (!written) {
      const int err = written.error().os_error;
      ::unlink(info_path.c_str());
      return std::unexpected(fail(info_path, err));
    }
    std::string target = td.dir + "/files/" + tname;
    auto moved = core::rename_noreplace(path, target);
    if (moved) {
      if (S_ISDIR(st.st_mode))
        record_directory_size(td.dir, tname, dir_disk_usage ? *dir_disk_usage : tree_usage(target).disk, info_path);
      return core::to_valid_utf8(target);
    }
    ::unlink(info_path.c_str());
    if (moved.error().os_error == EEXIST) continue;  // an item without an info file holds that name
    return std::unexpected(fail(path, moved.error().os_error));
  }
  return std::unexpected(fail(path, EEXIST));
}

core::Result<std::vector<TrashEntry>> list_trash_entries() {
  std::vector<TrashEntry> out;
  for (const auto& td : existing_trashes()) {
    std::string info_dir = td.dir + "/info";
    Fd dfd(::open(info_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) {
      // Another disk's trash that cannot be read is passed over; the home trash is the user's own.
      if (errno == ENOENT || !td.home) continue;
      return std::unexpected(fail(info_dir, errno));
    }
    std::vector<std::string> names;
    {
      core::UniqueDir dp = core::open_dir_at(dfd.get());
      if (!dp) {
        if (td.home) return std::unexpected(fail(info_dir, errno));
        continue;
      }
      while (struct dirent* de = ::readdir(dp.get())) {
        std::string_view n = de->d_name;
        if (n.size() > kInfoSuffix.size() && n.ends_with(kInfoSuffix)) names.emplace_back(n);
      }
    }
    std::sort(names.begin(), names.end());
    for (const auto& info_name : names) {
      auto text = read_small_file(dfd.get(), info_name.c_str(), kMaxInfoBytes);
      if (!text) continue;
      auto fields = parse_trashinfo(*text);
      if (!fields) continue;
      std::string tname = info_name.substr(0, info_name.size() - kInfoSuffix.size());
      TrashEntry e;
      e.files_path = td.dir + "/files/" + tname;
      struct stat st {};
      if (::lstat(e.files_path.c_str(), &st) != 0) continue;  // an info file whose item is gone
      e.id = core::to_valid_utf8(e.files_path);
      e.info_path = info_dir + "/" + info_name;
      e.trash_dir = td.dir;
      e.original_path = fields->path.front() == '/' ? fields->path : core::join_path(td.topdir, fields->path);
      auto nm = core::last_component(e.original_path);
      e.name = core::to_valid_utf8(nm ? *nm : tname);
      e.original_dir = core::to_valid_utf8(parent_of(e.original_path));
      e.deleted_at = fields->deleted_at;
      if (!td.home) e.volume_top = td.topdir;
      out.push_back(std::move(e));
    }
  }
  give_distinct_ids(out);
  return out;
}

bool is_entry_id(const TrashEntry& e, std::string_view id) {
  if (e.id == id) return true;
  return id.find('%') != std::string_view::npos && !core::is_valid_utf8(e.files_path) && escaped_text(e.files_path) == id;
}

core::Result<TrashEntrySize> trash_entry_size(const TrashEntry& e) {
  struct stat st {};
  if (::lstat(e.files_path.c_str(), &st) != 0) return std::unexpected(fail(e.id, errno));
  if (!S_ISDIR(st.st_mode)) return TrashEntrySize{false, static_cast<std::uint64_t>(st.st_size)};
  core::UniqueDir dp = core::open_dir(e.files_path.c_str(), O_NOFOLLOW);
  if (!dp) return std::unexpected(fail(e.id, errno));
  std::uint64_t count = 0;
  while (struct dirent* de = ::readdir(dp.get()))
    if (!is_dot_or_dotdot(de->d_name)) ++count;
  return TrashEntrySize{true, count};
}

core::Result<std::string> restore_trash_entry(const TrashEntry& e) {
  const std::string shown = core::to_valid_utf8(e.original_path);
  if (outside_its_volume(e))
    return std::unexpected(core::AppErrorKind::other(
        shown + ": not restored, since this place is outside the drive whose trash holds the item"));
  struct stat item {};
  if (::lstat(e.files_path.c_str(), &item) != 0) return std::unexpected(fail(e.id, errno));
  std::error_code ec;
  fs::create_directories(parent_of(e.original_path), ec);
  if (ec)
    return std::unexpected(core::AppErrorKind::other_os(
        fmt::format("{}: {}", core::to_valid_utf8(parent_of(e.original_path)), ec.message()), ec.value()));
  // A taken place (a newer item, or a folder's own file restored first) takes the name a copy
  // would get, so the item can always come back without touching what is there now.
  auto name = core::last_component(e.original_path);
  if (!name) return std::unexpected(fail(shown, EINVAL));
  auto back = core::place_with_free_name(parent_of(e.original_path), *name, [&](const std::string& to) {
    auto moved = core::rename_noreplace(e.files_path, to);
    if (!moved && moved.error().os_error == EXDEV) moved = copy_back(e.files_path, to);
    return moved;
  });
  if (!back) return std::unexpected(fail(shown, back.error().os_error));
  ::unlink(e.info_path.c_str());
  if (S_ISDIR(item.st_mode)) forget_directory_sizes(e.trash_dir, {base_name(e.files_path)});
  return back;
}

core::Result<void> purge_trash_entries(const std::vector<TrashEntry>& entries) {
  std::optional<core::AppErrorKind> first;
  std::map<std::string, std::set<std::string>> gone;
  for (const auto& e : entries) {
    auto removed = core::remove_tree(e.files_path);
    if (!removed && removed.error().os_error != ENOENT) {
      if (!first) first = fail(e.id, removed.error().os_error);
      continue;
    }
    if (::unlink(e.info_path.c_str()) != 0 && errno != ENOENT && !first) first = fail(e.info_path, errno);
    gone[e.trash_dir].insert(base_name(e.files_path));
  }
  for (const auto& [dir, names] : gone) forget_directory_sizes(dir, names);
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace qv::platform
