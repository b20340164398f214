#include "core/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/fd.hpp"
#include "core/testing.hpp"

namespace qv::core {

namespace {

int sys_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

std::atomic<RenameCall> g_rename{&sys_rename};

int rename_noreplace_errno(int from_dir, const char* from, int to_dir, const char* to) {
  RenameCall call = g_rename.load();
  if (call(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL) return err;
  // EINVAL: the file system refuses the flag (NFS, many FUSE file systems), or a folder is
  // being moved into its own subtree; the fallback meets that refusal again and undoes its
  // reservation.
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(to_dir, to, 0700) != 0) return errno;
    if (call(from_dir, from, to_dir, to, 0) != 0) {
      err = errno;
      ::unlinkat(to_dir, to, AT_REMOVEDIR);
      return err;
    }
    return 0;
  }
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    if (::unlinkat(from_dir, from, 0) != 0) {
      err = errno;
      ::unlinkat(to_dir, to, 0);
      return err;
    }
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;
  // No hard links here: reserve the name, then rename over our own reservation.
  UniqueFd fd(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  if (call(from_dir, from, to_dir, to, 0) != 0) {
    err = errno;
    ::unlinkat(to_dir, to, 0);
    return err;
  }
  return 0;
}

}  // namespace

void set_rename_call(RenameCall fn) { g_rename.store(fn != nullptr ? fn : &sys_rename); }

Result<void> rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<void> rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  return errno_result(rename_noreplace_errno(from_dir, from, to_dir, to));
}

}  // namespace qv::core
