#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/fd.hpp"
#include "files/listing_rules.hpp"
#include "core/path_ops.hpp"

namespace qv::files {

namespace {
std::string lossy(std::string_view s) { return core::is_valid_utf8(s) ? std::string(s) : core::to_valid_utf8(s); }
}  // namespace

core::Result<std::vector<core::FileEntry>> list_directory(const std::string& path) {
  const std::string listed = strip_verbatim_prefix(path);
  struct stat st {};
  if (core::has_nul(listed) || ::stat(listed.c_str(), &st) != 0) return std::unexpected(core::AppErrorKind::not_found(path));
  const std::string parent = lossy(listed);

  core::UniqueDir dir = core::open_dir(listed.c_str());
  if (!dir) return std::unexpected(core::AppErrorKind::from_errno(errno));
  const int fd = ::dirfd(dir.get());
  struct Raw {
    std::string name;
    unsigned char d_type;
  };
  std::vector<Raw> raw;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (de->d_name[0] == '.') continue;
    raw.push_back({de->d_name, de->d_type});
  }
  if (err != 0) {
    return std::unexpected(core::AppErrorKind::from_errno(err));
  }

  // Described in enumeration order, so that names equal but for case keep that order when
  // sorted; the entries left out are dropped afterwards. Nothing is moved more than once: a
  // large folder's listing is mostly memory traffic besides the look-ups.
  std::vector<core::FileEntry> out(raw.size());
  std::vector<std::string> keys(raw.size());
  std::vector<unsigned char> shown(raw.size(), 0);
  auto describe = [&](std::size_t i) {
    const Raw& r = raw[i];
    struct stat est {};
    bool described = ::fstatat(fd, r.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0;
    // Gone between the enumeration and the look-up: nothing to show.
    if (!described && errno == ENOENT) return;
    // A link is listed as itself, never as what it leads to.
    bool is_dir = described ? S_ISDIR(est.st_mode) : r.d_type == DT_DIR;
    std::string name = lossy(r.name);
    // The sort key is the lowered name that the hidden-file rule reads too.
    std::string key = name_key(name);
    if (is_dir ? is_hidden_system_entry(name, is_dir, parent) : is_hidden_system_file(key)) return;
    core::FileEntry& e = out[i];
    e.path = core::join_path(parent, name);
    e.kind = core::file_kind(name, is_dir);
    e.name = std::move(name);
    e.is_dir = is_dir;
    if (described) {
      e.size = static_cast<std::uint64_t>(est.st_size);
      e.modified = core::unix_seconds_or_zero(est.st_mtim.tv_sec);
    }
    keys[i] = std::move(key);
    shown[i] = 1;
  };
  // One look-up per entry dominates a large folder; spread them over cores past a size where
  // that pays for the hand-off.
  constexpr std::size_t kParallelFrom = 4096;
  if (raw.size() >= kParallelFrom) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, raw.size(), 1024), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) describe(i);
    });
  } else {
    for (std::size_t i = 0; i < raw.size(); ++i) describe(i);
  }
  dir.reset();

  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!shown[i]) continue;
    if (kept != i) {
      out[kept] = std::move(out[i]);
      keys[kept] = std::move(keys[i]);
    }
    ++kept;
  }
  out.resize(kept);
  keys.resize(kept);
  sort_listing(out, keys);
  return out;
}

core::Result<std::string> list_directory_json(const std::string& path) {
  return core::entries_to_json(QV_TRY(list_directory(path)));
}

core::Result<core::FileEntry> get_file_info(const std::string& path) {
  if (core::has_nul(path)) return std::unexpected(core::nul_path_error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::AppErrorKind::from_errno(errno));
  core::FileEntry e;
  e.name = lossy(core::last_component(path).value_or(""));
  e.path = path;
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.modified = core::unix_seconds_or_zero(st.st_mtim.tv_sec);
  e.kind = core::file_kind(path, e.is_dir);
  return e;
}

}  // namespace qv::files
