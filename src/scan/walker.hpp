#pragma once
// The one directory walker behind every scan: depth-first, a folder before its contents, no
// sorting, symbolic links never followed below the root, at most kMaxOpenDirs folder handles
// open however deep the tree is.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::scan {

inline constexpr std::size_t kMaxOpenDirs = 10;

enum class EntryType : std::uint8_t {
  File,   // a regular file
  Dir,    // a folder (never a link to one, except a root that is a link)
  Link,   // a symbolic link, whatever it points at
  Other,  // FIFO, socket, device: never opened by a scan that reads files
};

// Identity of a folder on this machine.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class Walker;

// Which file and which mount a walked entry is: one file seen through a bind mount has the same
// id but another mount; hard links on one mount share id and mount.
struct EntryIdentity {
  FileId id;
  std::uint64_t mount = 0;  // 0 when the kernel does not report mount ids
  std::uint64_t size = 0;
};

// The item most recently yielded by a Walker; valid until the next call to next().
class WalkEntry {
 public:
  std::string_view path() const { return path_; }
  // The last component as bytes; for a root without one ("/", "..") the whole path text.
  std::string_view name() const { return name_; }
  std::size_t depth() const { return depth_; }
  EntryType type() const { return type_; }
  bool is_dir() const { return type_ == EntryType::Dir; }
  bool is_file() const { return type_ == EntryType::File; }
  bool is_link() const { return type_ == EntryType::Link; }

  // Metadata of the entry, following links or not; none when it cannot be read.
  std::optional<struct stat> stat(bool follow_links) const;
  // Links not followed; none when it cannot be read.
  std::optional<EntryIdentity> identity() const;

 private:
  friend class Walker;
  std::string_view path_;
  std::string_view name_;
  std::size_t depth_ = 0;
  EntryType type_ = EntryType::Other;
  int parent_fd_ = -1;  // -1 when the parent's handle was closed or for the root
};

struct WalkOptions {
  // Entries deeper than this are not yielded; a folder at this depth is yielded unopened.
  std::optional<std::size_t> max_depth;
  // An entry for which this answers false is not yielded, and a folder is then not entered.
  std::function<bool(const WalkEntry&)> filter;
  // Folders below the root that are neither yielded nor entered: the other roots of a scan
  // with several roots, each walked on its own.
  std::vector<FileId> other_roots;
  // Folders on another mount than the root's are yielded but not entered (whole-machine
  // scans, where every real mount is a root of its own and the rest are pseudo file systems).
  bool same_mount = false;
  // Pseudo file systems mounted below the root (proc, sysfs, ...) are yielded but not entered:
  // they hold no user files, and their sizes and special files mislead every scan.
  bool enter_pseudo_fs = false;
};

class Walker {
 public:
  enum class Step { Entry, Error, End };

  Walker(std::string root, WalkOptions options);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Advances to the next item. After Entry, entry() describes it; Error is an unreadable
  // folder or entry, which every scan passes over.
  Step next();
  const WalkEntry& entry() const { return entry_; }
  // The folder just yielded is not entered.
  void skip_current() { descend_pending_ = false; }

  // Handles currently open; for tests of the handle limit.
  std::size_t open_handles() const;

 private:
  struct Frame;
  struct Pending;

  bool open_pending(Step& out);
  bool read_next_name(Frame& f, std::string_view& name, unsigned char& dtype);
  void ensure_handle_budget();
  bool make_entry(Frame& f, std::string_view name, unsigned char dtype, Step& out);

  std::string root_;
  WalkOptions opt_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::vector<std::unique_ptr<char[]>> spare_buffers_;
  std::string path_;  // path of the current entry
  std::string root_name_;
  WalkEntry entry_;
  bool started_ = false;
  bool descend_pending_ = false;
  std::size_t pending_path_len_ = 0;
  std::size_t pending_depth_ = 0;
  std::uint64_t root_mnt_ = 0;
  bool check_ids_ = false;
  // Pseudo file-system mount points below the root, as paths relative to it ("/proc").
  std::vector<std::string> pseudo_mounts_;
  void find_pseudo_mounts();
  bool is_pseudo_mount(std::string_view path) const;
};

// Walks `root` and runs `visit` on the data-parallel pool for each regular file, the root
// included when it is one. The walk itself stays on one thread at a time and a bounded number
// of files is in flight. `stop` is asked before each file is handed out; once it answers true
// no further file is. An exception inside the walk or a visit ends the walk and is rethrown.
void parallel_file_walk(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                        const std::function<void(const std::string& path)>& visit);
// The same with each file named relative to a handle on its folder (`dirfd`, `name`), for the
// *at calls: the kernel then looks up one name instead of the whole path. The handle lives
// until the visit returns; it is AT_FDCWD with the whole path when the folder cannot be opened.
void parallel_file_walk_at(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                           const std::function<void(const std::string& path, int dirfd, const char* name)>& visit);
// What the parallel stat walk hands over per regular file: the path of its folder as the walk
// joins it, ending in "/" (empty for a root that is itself a file), its name (the whole root
// for such a root), and its metadata as stat(2) gives it.
using StatVisit = std::function<void(std::string_view folder, std::string_view name, const struct stat& st)>;

// Walks `root` one folder per task on the data-parallel pool and runs `visit` for each regular
// file, the root included when it is one: the files a Walker with these options yields, in no
// defined order, each file's metadata read relative to its open folder. The options' filter is
// not applied. `stop` is asked before each file; once it answers true no further file is
// visited. At most kMaxOpenDirs folder handles are open at once. An exception inside a visit
// ends the walk and is rethrown.
void parallel_stat_walk(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                        const StatVisit& visit);

// Identity of a path (links followed); none when it cannot be read.
std::optional<FileId> file_id_of(const std::string& path);

}  // namespace qv::scan
