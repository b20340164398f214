#pragma once
// Owners of open descriptors and directory streams, so that no early return leaks one.
#include <dirent.h>

#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace qv::core {

// An owned file descriptor; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const;
};
// An owned directory stream.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `path` as a directory stream, with `extra_flags` (such as O_NOFOLLOW) added
// to the open; none with errno set.
UniqueDir open_dir(const char* path, int extra_flags = 0);
// A directory stream over a second handle on the open folder `dirfd`, read from its start, so
// that the *at calls on `dirfd` keep their own; none with errno set.
UniqueDir open_dir_at(int dirfd);

// Raises the soft limit on open descriptors to the hard one, so that work over many files at
// once (a pool of workers each holding a few) is bounded by what the system allows rather than
// by the historical default of 1,024. Called once at start.
void raise_open_file_limit();

// Writes all of `data` to `fd`, going on after short writes and EINTR; a failure is the OS error.
Result<void> write_all(int fd, std::string_view data);

// Leaves the regular file `path` readable and writable by its owner alone: created so when
// `create` is set and it is missing, its group's and others' permissions taken away when it
// exists. A link, or anything but a regular file, is left as it is.
void make_private(const char* path, bool create);

// "." and "..", which every listing of a folder skips.
inline bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace qv::core
