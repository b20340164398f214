#include "core/moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "core/file_read.hpp"
#include "core/path_ops.hpp"
#include "core/rename.hpp"
#include "core/testing.hpp"
#include "core/utf8.hpp"

namespace qv::core {

namespace {

namespace fs = std::filesystem;

// Items carried per store update: a group bounds both the work a kill can leave to the next
// start and the number of store rewrites of a large batch.
constexpr std::size_t kGroup = 256;
constexpr std::string_view kRecordPrefix = ".moves-";
// A record names each item a few times; far past any batch the page can send.
constexpr std::uint64_t kMaxRecordBytes = 256ull << 20;

std::mutex follower_mu;
std::shared_ptr<const MoveFollower> current_follower;

std::shared_ptr<const MoveFollower> follower() {
  std::lock_guard lock(follower_mu);
  return current_follower;
}

// Records hold raw path bytes, which may be anything but NUL: each field ends with a NUL.
// "M" from, dir, name, device, inode: `from` is about to move into `dir` under `name` or a
// numbered form of it. "P" from, copy: a move across file systems has made its whole copy.
void append_field(std::string& out, std::string_view field) {
  out.append(field);
  out += '\0';
}

std::string as_moved(std::string_view path) { return plain_path(to_valid_utf8(path)); }

// The names in `dir` of each inode, read once per folder.
class FolderInodes {
 public:
  const std::multimap<ino_t, std::string>& of(const std::string& dir) {
    auto [it, added] = folders_.try_emplace(dir);
    if (added) {
      UniqueDir d = open_dir(dir.c_str());
      if (d) {
        while (const dirent* de = ::readdir(d.get()))
          if (!is_dot_or_dotdot(de->d_name)) it->second.emplace(de->d_ino, de->d_name);
      }
    }
    return it->second;
  }

 private:
  std::map<std::string, std::multimap<ino_t, std::string>> folders_;
};

// Where the record says its items went: an item noted before its move is found by its file
// identity in the folder it went to (a rename keeps it), whatever counter its name took; a copy
// across file systems is named by its "P" note.
MovedPaths moves_of_record(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    if (end == std::string_view::npos) break;  // a note cut short by the kill
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  MovedPaths out;
  FolderInodes inodes;
  std::size_t i = 0;
  while (i < fields.size()) {
    const std::string_view kind = fields[i];
    if (kind == "M") {
      if (i + 6 > fields.size()) break;
      const std::string from(fields[i + 1]), dir(fields[i + 2]), name(fields[i + 3]);
      const auto dev = static_cast<dev_t>(std::strtoull(std::string(fields[i + 4]).c_str(), nullptr, 10));
      const auto ino = static_cast<ino_t>(std::strtoull(std::string(fields[i + 5]).c_str(), nullptr, 10));
      i += 6;
      struct stat st {};
      if (::lstat(from.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) continue;  // never moved
      const auto& names = inodes.of(dir);
      auto [lo, hi] = names.equal_range(ino);
      std::optional<std::string> found;
      for (auto it = lo; it != hi; ++it) {
        const std::string path = join_path(dir, it->second);
        if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
        // Of several hard links, the one named as the move names its target.
        if (!found || it->second == name || it->second.starts_with(name + " (")) found = path;
      }
      if (found) out.emplace_back(as_moved(from), as_moved(*found));
    } else if (kind == "P") {
      if (i + 3 > fields.size()) break;
      const std::string from(fields[i + 1]), copy(fields[i + 2]);
      i += 3;
      struct stat st {};
      if (::lstat(copy.c_str(), &st) == 0) out.emplace_back(as_moved(from), as_moved(copy));
    } else {
      break;  // not a record this program wrote
    }
  }
  return out;
}

void report_not_carried(const AppErrorKind& e) {
  std::fprintf(stderr, "quorrelin: tags not carried to the new path: %s\n", display_app_error(e).c_str());
}

// Carries and removes every record in `dir` that no running batch holds.
void carry_left_records(const MoveFollower& f, const fs::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return;
  // A batch makes and locks its record under the shared lock of the folder, so no record is
  // found here in the moment between its making and its locking.
  while (::flock(dfd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  std::vector<std::string> names;
  {
    UniqueDir d = open_dir_at(dfd.get());
    if (!d) return;
    while (const dirent* de = ::readdir(d.get()))
      if (std::string_view(de->d_name).starts_with(kRecordPrefix)) names.emplace_back(de->d_name);
  }
  for (const auto& name : names) {
    UniqueFd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a batch under way holds it
    auto text = read_up_to(fd.get(), kMaxRecordBytes);
    if (!text) continue;
    MovedPaths moves = moves_of_record(*text);
    if (!moves.empty()) {
      if (auto carried = f.carry(moves); !carried) {
        report_not_carried(carried.error());
        continue;  // kept for the next start
      }
    }
    ::unlinkat(dfd.get(), name.c_str(), 0);
  }
}

}  // namespace

void follow_moves(MoveFollower f) {
  auto shared = std::make_shared<const MoveFollower>(std::move(f));
  {
    std::lock_guard lock(follower_mu);
    current_follower = shared;
  }
  if (!shared->record_dir || !shared->carry) return;
  if (auto dir = shared->record_dir()) carry_left_records(*shared, *dir);
}

MoveBatch::~MoveBatch() {
  flush();
  if (record_) {
    // Moves whose carrying failed stay in the record for the next start.
    if (pending_.empty()) ::unlink(record_path_.c_str());
    record_ = UniqueFd();
  }
}

void MoveBatch::before(const std::string& from, std::string_view dir, std::string_view name) {
  if (!started_) {
    started_ = true;
    auto f = follower();
    std::optional<fs::path> rdir = f && f->record_dir ? f->record_dir() : std::nullopt;
    if (rdir) {
      UniqueFd dfd(::open(rdir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dfd) {
        while (::flock(dfd.get(), LOCK_SH) != 0 && errno == EINTR) {
        }
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 16 && !record_; ++attempt) {
          record_path_ = *rdir / fmt::format("{}{}-{:x}", kRecordPrefix, ::getpid(), rng());
          record_ = UniqueFd(::open(record_path_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
          if (!record_ && errno != EEXIST) break;
        }
        if (record_) {
          while (::flock(record_.get(), LOCK_EX) != 0 && errno == EINTR) {
          }
        } else {
          std::fprintf(stderr, "quorrelin: no record of the moves under way in %s: %s\n", rdir->c_str(),
                       errno_text(errno).c_str());
        }
      }
    }
  }
  if (!record_) return;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return;  // the move fails on its own
  std::string rec;
  append_field(rec, "M");
  append_field(rec, from);
  append_field(rec, dir);
  append_field(rec, name);
  append_field(rec, std::to_string(st.st_dev));
  append_field(rec, std::to_string(st.st_ino));
  note(rec);
}

void MoveBatch::placed_copy(const std::string& from, const std::string& copy) {
  if (!record_) return;
  std::string rec;
  append_field(rec, "P");
  append_field(rec, from);
  append_field(rec, copy);
  note(rec);
}

void MoveBatch::moved(const std::string& from, const std::string& to) {
  pending_.emplace_back(as_moved(from), as_moved(to));
  ++done_;
  if (move_batch_after_move_hook) move_batch_after_move_hook(done_);
  if (pending_.size() >= kGroup) flush();
}

void MoveBatch::note(std::string_view record) {
  // No sync: the record stands in for a killed process, whose writes the system still makes;
  // after a crash of the whole system the moves themselves may not have lasted either.
  if (auto written = write_all(record_.get(), record); !written) {
    std::fprintf(stderr, "quorrelin: the record of the moves under way could not be written: %s\n",
                 display_app_error(written.error()).c_str());
  }
}

void MoveBatch::flush() {
  if (pending_.empty()) return;
  auto f = follower();
  if (!f || !f->carry) {
    pending_.clear();
    return;
  }
  if (auto carried = f->carry(pending_); !carried) {
    report_not_carried(carried.error());
    return;  // tried again with the next group
  }
  pending_.clear();
  if (record_ && ::ftruncate(record_.get(), 0) != 0)
    std::fprintf(stderr, "quorrelin: the record of the moves under way could not be emptied: %s\n",
                 errno_text(errno).c_str());
}

Result<void> rename_into(const std::string& from, const std::string& to, MoveBatch* batch) {
  MoveBatch own;
  MoveBatch& following = batch != nullptr ? *batch : own;
  following.before(from, parent_text(to).value_or(""), last_component(to).value_or(""));
  QV_TRY(rename_noreplace(from, to));
  following.moved(from, to);
  return {};
}

}  // namespace qv::core
