#pragma once
// Path helpers shared by every module that places, copies or removes items (file changes,
// trash, archives, plan execution, the system trash). Nothing here ever replaces an existing item: targets are
// taken with RENAME_NOREPLACE, O_EXCL or mkdir, and a taken name moves on to "name (n)".
// Walks never follow symbolic links.
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/rename.hpp"

namespace qv::core {

class MoveBatch;

// A path text holding NUL cannot name a file: the system calls would see only the part before
// it and act on another item. Such paths are refused with this error.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
inline AppErrorKind nul_path_error() { return AppErrorKind::io("file name contained an unexpected NUL byte"); }

// Joins a folder and a name with one "/", none added when the folder already ends with one.
inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}


// The item a path names, taken as itself: trailing "/" and "/." removed ("a/b//" and "a/b/."
// give "a/b"; "/" and "/." give "/"). The kernel resolves a link named with a trailing "/" even
// under lstat and O_NOFOLLOW, so every command that acts on an item passes its path through
// this first: "link/" then means the link, never the folder it leads to.
std::string item_path(std::string_view path);

// The real path behind a path text that came back from a listing. Names that are not valid
// UTF-8 are shown with U+FFFD in their place, so such a text may stand for a name of other
// bytes: each component holding U+FFFD is matched against the names of its folder, and the one
// name whose shown form equals it (the name equal to the text itself included) is used. More
// than one such name is refused, since acting on either could be acting on the wrong item; no
// such name (or a folder that cannot be read) keeps the text as it is.
Result<std::string> resolve_shown_path(std::string_view path);

// The last normal component of a path ("b" for "/a/b/", none for "/", "" or "/a/..").
std::optional<std::string> last_component(std::string_view path);
// The path without its last normal component ("/a" for "/a/b", "/" for "/b", "" for "b");
// none when the path has no last normal component.
std::optional<std::string> parent_text(std::string_view path);
// The path with doubled separators and "." parts removed, and no trailing separator ("a//b/./c/"
// gives "a/b/c"). ".." parts stay: folding them is wrong where a link leads elsewhere.
std::string plain_path(std::string_view path);

// "{name} ({n})"; n = 0 gives the name itself.
std::string numbered_name(std::string_view name, unsigned n);
// "{stem} ({n}).{ext}": the counter before the extension, so that a new "Report.zip" beside an
// old one is "Report (1).zip" and still opens as what it is. A name whose only dot leads it
// (".profile") has no extension.
std::string numbered_file_name(std::string_view name, unsigned n);

// The canonical form of a path (absolute, links resolved).
Result<std::string> canonical_path(const std::string& path);
// True when `inner` is `outer` or lies below it, compared component by component.
bool is_same_or_inside(std::string_view outer, std::string_view inner);

// Copies one item to `to`, which must not exist: a regular file through O_EXCL, a link as a
// link, a folder as a new folder with its tree (links inside copied as links), a FIFO as a new
// FIFO. Devices and sockets fail with ENOTSUP; FIFOs and devices are never opened. With
// `follow_top`, a link given as `from` is copied as what it leads to. On failure a partial
// copy stays at `to`.
Result<void> copy_item_noreplace(const std::string& from, const std::string& to, bool follow_top);

// copy_item_noreplace to `dir/name`, else the first free `dir/name (n)`. Returns the target
// used; a failure part-way leaves the partial copy at that target.
Result<std::string> copy_to_free_name(const std::string& from, std::string_view dir, std::string_view name,
                                      bool follow_top);

// Removes an item; a folder with everything below it. Links are removed as links and never
// entered. Fails with the first failure (what was removed stays removed).
Result<void> remove_tree(const std::string& path);

// Tries `place(target)` (a Result<void>) for `dir/name`, then `dir/name (1)`, `dir/name (2)`,
// ... (or the names `namer` forms) while it fails with EEXIST. Returns the target used, or the
// first other failure.
template <class Place, class Namer = std::string (*)(std::string_view, unsigned)>
Result<std::string> place_with_free_name(std::string_view dir, std::string_view name, Place&& place,
                                         Namer namer = &numbered_name) {
  for (unsigned n = 0;; ++n) {
    std::string target = join_path(dir, namer(name, n));
    Result<void> placed = place(target);
    if (placed) return target;
    // A file system that reports EEXIST for every name must not spin for ever.
    if (placed.error().os_error != EEXIST || n >= 100000) return std::unexpected(std::move(placed).error());
  }
}

// Moves `from` into `dir` under the first free form of `name`. With `copy_across_devices`, a
// rename that fails with EXDEV becomes a copy (links as links) and, only after the whole copy
// succeeded, a link-safe removal of the source. Returns the new path or an `Io` error. What
// follows the user's items follows this move (core/moves.hpp), in `batch` when one is given.
Result<std::string> move_into(const std::string& from, std::string_view dir, std::string_view name,
                                    bool copy_across_devices, MoveBatch* batch = nullptr);

}  // namespace qv::core
