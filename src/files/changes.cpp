#include "files/changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/moves.hpp"
#include "core/path_ops.hpp"

namespace qv::files {

namespace {

using core::AppErrorKind;

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The refusal of a folder placed into its own subtree; none when either side cannot be
// resolved (a missing source then fails on its own).
bool lands_inside_itself(const std::string& src, const std::string& canonical_dest) {
  auto s = core::canonical_path(src);
  return s && core::is_same_or_inside(*s, canonical_dest);
}

}  // namespace

core::Result<std::string> rename_item(const std::string& old_path_text, const std::string& new_name) {
  const std::string old_path = core::item_path(old_path_text);
  if (core::has_nul(old_path)) return std::unexpected(core::nul_path_error());
  // The name must stay one entry of the same folder.
  if (new_name.empty() || new_name == "." || new_name == ".." || new_name.find('/') != std::string::npos ||
      new_name.find('\0') != std::string::npos) {
    return std::unexpected(AppErrorKind::other("invalid name"));
  }
  std::string target = core::join_path(core::parent_text(old_path).value_or(old_path), new_name);
  QV_TRY(core::rename_into(old_path, target));
  return target;
}

core::Result<std::string> copy_item(const std::string& src_text, const std::string& dest_dir) {
  const std::string src = core::item_path(src_text);
  if (core::has_nul(src) || core::has_nul(dest_dir)) return std::unexpected(core::nul_path_error());
  auto name = core::last_component(src);
  if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
  if (is_folder(src)) {
    auto dest = core::canonical_path(dest_dir);
    if (dest && lands_inside_itself(src, *dest))
      return std::unexpected(AppErrorKind::other("Cannot copy a folder into itself: " + src_text));
  }
  // The top item is taken as what it leads to; links inside a folder stay links.
  return core::copy_to_free_name(src, dest_dir, *name, true);
}

core::Result<std::string> move_item(const std::string& src_text, const std::string& dest_dir) {
  const std::string src = core::item_path(src_text);
  if (core::has_nul(src) || core::has_nul(dest_dir)) return std::unexpected(core::nul_path_error());
  auto name = core::last_component(src);
  if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
  auto dest = core::canonical_path(dest_dir);
  if (dest && lands_inside_itself(src, *dest))
    return std::unexpected(AppErrorKind::other("Cannot move a folder into itself: " + src_text));
  return core::move_into(src, dest_dir, *name, false);
}

core::Result<std::vector<std::string>> move_entries_job(const std::vector<std::string>& paths,
                                                        const std::string& dest_dir) {
  if (core::has_nul(dest_dir)) return std::unexpected(core::nul_path_error());
  const std::string dest = QV_TRY(core::canonical_path(dest_dir));
  std::vector<std::string> out;
  out.reserve(paths.size());
  core::MoveBatch batch;
  for (const auto& src_text : paths) {
    const std::string src = core::item_path(src_text);
    if (core::has_nul(src)) return std::unexpected(core::nul_path_error());
    if (lands_inside_itself(src, dest))
      return std::unexpected(AppErrorKind::other("Cannot move a folder into itself: " + src_text));
    auto name = core::last_component(src);
    if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
    out.push_back(core::to_valid_utf8(QV_TRY(core::move_into(src, dest_dir, *name, true, &batch))));
  }
  return out;
}

core::Result<void> delete_item(const std::string& path_text) {
  const std::string path = core::item_path(path_text);
  if (core::has_nul(path)) return std::unexpected(core::nul_path_error());
  return core::remove_tree(path);
}

namespace {
// mkdir -p: the folder itself first, its parents only when they are missing, so that the
// error reported is the one of the deepest folder that could not be made.
int make_dirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    auto parent = core::parent_text(path);
    if (parent && !parent->empty() && *parent != path) {
      if (int perr = make_dirs(*parent)) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  return is_folder(path) ? 0 : err;
}
}  // namespace

core::Result<void> create_dir(const std::string& path) {
  if (core::has_nul(path)) return std::unexpected(core::nul_path_error());
  if (int err = make_dirs(path)) return std::unexpected(AppErrorKind::from_errno(err));
  return {};
}

}  // namespace qv::files
