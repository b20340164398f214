// Writing archives: the selection is collected into a list of entries first, then libzip writes
// them at close time, pulling each file's bytes through a source that opens the file only when
// its turn comes, so one file at a time is open and nothing is held whole in memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/lifetime.hpp"
#include "core/json.hpp"
#include "files/archive_internal.hpp"
#include "files/archives.hpp"
#include "core/path_ops.hpp"
#include "core/events.hpp"
#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace qv::files {

using core::AppErrorKind;
using core::Result;

namespace {

struct Entry {
  std::string name;  // inside the archive, components joined by "/"
  bool is_dir = false;
  std::string source;  // the file on disk; empty for folders
  std::uint64_t size = 0;
  bool executable = false;  // by its owner: stored as 0755 rather than 0644
};

// What a walk collects besides the entries: the names given so far, and the items left out.
struct Collected {
  std::vector<Entry> entries;
  // Entry name -> the raw relative path that took it.
  std::map<std::string, std::string> taken;
  std::vector<std::string> skipped;  // "path (why)"
  // The archive being written, which a selection holding its folder must not take in.
  std::optional<std::pair<dev_t, ino_t>> own_archive;

  // The entry name of the item `raw` under the entry folder `prefix` ("" at the top) whose raw
  // relative path is `raw_prefix`. Names that are not valid UTF-8 are stored in their shown form,
  // so two different names may read the same: the later takes the " (n)" counter (before a
  // file's extension). The same name met twice is left to the writer, which refuses it.
  std::string name_for(const std::string& prefix, const std::string& raw_prefix, const std::string& raw, bool is_dir) {
    const std::string shown = core::to_valid_utf8(raw);
    const std::string raw_rel = raw_prefix.empty() ? raw : raw_prefix + "/" + raw;
    for (unsigned n = 0;; ++n) {
      const std::string leaf = is_dir ? core::numbered_name(shown, n) : core::numbered_file_name(shown, n);
      std::string candidate = prefix.empty() ? leaf : prefix + "/" + leaf;
      auto [it, fresh] = taken.emplace(candidate, raw_rel);
      if (fresh || it->second == raw_rel || n >= 100000) return candidate;
    }
  }
  bool is_own_archive(const struct stat& st) const {
    return own_archive && own_archive->first == st.st_dev && own_archive->second == st.st_ino;
  }
};

bool owner_executable(const struct stat& st) { return (st.st_mode & S_IXUSR) != 0; }

// A failure on one item, naming it: an archive of thousands of files is no help otherwise.
AppErrorKind item_failure(const std::string& path, int err) {
  return AppErrorKind::io(fmt::format("{}: {}", path, core::errno_text(err)));
}

// Why a file could not be opened for reading. A FIFO, device or socket is refused before it can
// block the writer.
AppErrorKind open_failure(const std::string& path, int err) {
  if (err == EINVAL || err == EISDIR) return AppErrorKind::io(fmt::format("{}: not a regular file", path));
  return item_failure(path, err);
}

std::vector<std::string> list_folder(DIR* d, int& err) {
  std::vector<std::string> names;
  err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      err = errno;
      break;
    }
    const char* n = de->d_name;
    if (core::is_dot_or_dotdot(n)) continue;
    names.emplace_back(n);
  }
  return names;
}

// The tree of a folder for a plain archive: links are followed (a linked folder is archived as
// a folder), but a link back into a folder on the current path is left out so the walk ends. A
// link that leads nowhere is left out and named among the skipped items.
Result<void> collect_followed(const std::string& dir, const std::string& prefix, const std::string& raw_prefix,
                              std::vector<std::pair<dev_t, ino_t>>& open_path, Collected& out) {
  core::UniqueDir d = core::open_dir(dir.c_str());
  if (!d) return std::unexpected(item_failure(dir, errno));
  int err = 0;
  auto names = list_folder(d.get(), err);
  if (err != 0) return std::unexpected(item_failure(dir, err));
  d.reset();
  for (const auto& n : names) {
    const std::string full = core::join_path(dir, n);
    const std::string raw_rel = raw_prefix.empty() ? n : raw_prefix + "/" + n;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      const int stat_err = errno;
      struct stat link {};
      if ((stat_err == ENOENT || stat_err == ELOOP) && ::lstat(full.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        out.skipped.push_back(core::to_valid_utf8(full) + " (a link that leads nowhere)");
        continue;
      }
      return std::unexpected(item_failure(full, stat_err));
    }
    if (!S_ISDIR(st.st_mode)) {
      out.entries.push_back({out.name_for(prefix, raw_prefix, n, false), false, full,
                             static_cast<std::uint64_t>(st.st_size), owner_executable(st)});
      continue;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(open_path.begin(), open_path.end(), id) != open_path.end()) continue;
    const std::string rel = out.name_for(prefix, raw_prefix, n, true);
    out.entries.push_back({rel, true, {}, 0});
    open_path.push_back(id);
    auto r = collect_followed(full, rel, raw_rel, open_path, out);
    open_path.pop_back();
    if (!r) return r;
  }
  return {};
}

// The tree of a folder for an encrypted export: links are not entered. A link to a folder is
// left out; any other link stores what it leads to.
Result<void> collect_unfollowed(const std::string& dir, const std::string& prefix, const std::string& raw_prefix,
                                Collected& out) {
  auto walk_error = [&](const std::string& where, int err) {
    return std::unexpected(AppErrorKind::other(fmt::format("Cannot read folder {}: {}", where, core::errno_text(err))));
  };
  core::UniqueDir d = core::open_dir(dir.c_str());
  if (!d) return walk_error(dir, errno);
  int err = 0;
  auto names = list_folder(d.get(), err);
  if (err != 0) return walk_error(dir, err);
  d.reset();
  for (const auto& n : names) {
    const std::string full = core::join_path(dir, n);
    const std::string raw_rel = raw_prefix + "/" + n;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return walk_error(full, errno);
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
      out.entries.push_back({out.name_for(prefix, raw_prefix, n, false), false, full,
                             static_cast<std::uint64_t>(target.st_size), owner_executable(target)});
    } else if (S_ISDIR(st.st_mode)) {
      const std::string rel = out.name_for(prefix, raw_prefix, n, true);
      out.entries.push_back({rel, true, {}, 0});
      QV_TRY(collect_unfollowed(full, rel, raw_rel, out));
    } else if (!out.is_own_archive(st)) {
      out.entries.push_back({out.name_for(prefix, raw_prefix, n, false), false, full,
                             static_cast<std::uint64_t>(st.st_size), owner_executable(st)});
    }
  }
  return {};
}

// One writing run: the first failure of a file source (libzip reduces it to a code) and the
// hook told how many entries are complete whenever the next file starts.
struct WriteRun {
  std::optional<AppErrorKind> source_failure;
  std::function<void(std::size_t done)> on_progress;
};

struct FileSource {
  WriteRun* run;
  std::string path;
  std::uint64_t size;
  std::size_t position;  // 1-based place among all entries
  core::UniqueFd fd;
  zip_error_t error;
};

zip_int64_t file_source_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // libzip writes entries in order, so every entry before this one is complete.
      if (s->run->on_progress) s->run->on_progress(s->position - 1);
      if (core::shutdown_requested()) {
        if (!s->run->source_failure) s->run->source_failure = AppErrorKind::other("The program is closing");
        zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      auto f = core::open_regular_file(s->path);
      if (!f) {
        const int err = f.error().os_error;
        if (!s->run->source_failure) s->run->source_failure = open_failure(s->path, err);
        zip_error_set(&s->error, ZIP_ER_OPEN, err);
        return -1;
      }
      s->fd = std::move(f->fd);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do {
        n = ::read(s->fd.get(), data, static_cast<std::size_t>(len));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        int err = errno;
        if (!s->run->source_failure) s->run->source_failure = item_failure(s->path, err);
        zip_error_set(&s->error, ZIP_ER_READ, err);
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      s->fd = core::UniqueFd();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      // The size lets libzip choose the large-file form only for entries that need it.
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// libzip deletes an archive without entries at close instead of writing one; an empty archive
// is just the end record.
Result<void> write_empty_archive(const std::string& target) {
  static constexpr unsigned char eocd[22] = {'P', 'K', 5, 6};
  core::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(AppErrorKind::from_errno(errno));
  if (::write(fd.get(), eocd, sizeof eocd) != static_cast<ssize_t>(sizeof eocd))
    return std::unexpected(AppErrorKind::from_errno(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(AppErrorKind::from_errno(errno));
  return {};
}

// Writes `entries` into the archive file `target`, which exists and belongs to this call
// (libzip writes beside it and renames over it at close). Deflate for every file; AES-256
// when a password is given (folders hold no data and stay unencrypted).
Result<void> write_zip(const std::vector<Entry>& entries, const std::string& target, const char* password,
                       WriteRun& run) {
  if (entries.empty()) return write_empty_archive(target);
  int code = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_TRUNCATE, &code);
  if (za == nullptr) return std::unexpected(AppErrorKind::io(zip_code_text(code)));
  auto writer_error = [&] {
    AppErrorKind e = AppErrorKind::io(zip_error_strerror(zip_get_error(za)));
    zip_discard(za);
    return std::unexpected(std::move(e));
  };
  // One time for every entry; libzip turns it into the local DOS time that extractors expect.
  const time_t mtime = std::time(nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    zip_int64_t idx;
    if (e.is_dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      auto* ctx = new FileSource{&run, e.source, e.size, i + 1, {}, {}};
      zip_error_init(&ctx->error);
      zip_source_t* src = zip_source_function(za, file_source_cb, ctx);
      if (src == nullptr) {
        zip_error_fini(&ctx->error);
        delete ctx;
        return writer_error();
      }
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) {
      // Name the item: the writer's own text ("File already exists") says nothing of which.
      AppErrorKind err = AppErrorKind::io(
          fmt::format("{}: {}", e.is_dir ? e.name : e.source, zip_error_strerror(zip_get_error(za))));
      zip_discard(za);
      return std::unexpected(std::move(err));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    if (zip_file_set_mtime(za, u, mtime, 0) != 0) return writer_error();
    // The modes every ZIP writer stores by default, the execute bit kept for what its owner
    // may run; unzip restores them, so anything wider would leave world-writable files behind.
    const zip_uint32_t attributes =
        e.is_dir ? ((S_IFDIR | 0755u) << 16) | 0x10u : (S_IFREG | (e.executable ? 0755u : 0644u)) << 16;
    if (zip_file_set_external_attributes(za, u, 0, ZIP_OPSYS_UNIX, attributes) != 0) return writer_error();
    if (!e.is_dir) {
      // zlib's own default level: libzip's default of 9 is several times slower on large,
      // repetitive files for a percent or two of size.
      if (zip_set_file_compression(za, u, ZIP_CM_DEFLATE, 6) != 0) return writer_error();
      if (password != nullptr && zip_file_set_encryption(za, u, ZIP_EM_AES_256, password) != 0) return writer_error();
    }
  }
  if (zip_close(za) != 0) {
    if (run.source_failure) {
      zip_discard(za);
      return std::unexpected(*run.source_failure);
    }
    return writer_error();
  }
  return {};
}

// Creates `dir/name`, or the first free `dir/name (n).zip`, empty and with O_EXCL.
Result<std::string> reserve_file(std::string_view dir, std::string_view name) {
  return core::place_with_free_name(
      dir, name,
      [](const std::string& t) {
        int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return core::errno_result(errno);
        ::close(fd);
        return core::errno_result(0);
      },
      &core::numbered_file_name);
}

std::string local_time_name() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("archive-{}.zip", buf);
}

}  // namespace

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

std::optional<std::string> check_archive_password(std::string_view key) {
  if (core::count_chars(key) < 8) return "pass_too_short";
  bool lower = false, upper = false, digit = false, other = false;
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<UChar32>(core::next_code_point(key, i));
    const int type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    lower |= u_hasBinaryProperty(c, UCHAR_LOWERCASE) != 0;
    upper |= u_hasBinaryProperty(c, UCHAR_UPPERCASE) != 0;
    digit |= numeric;
    other |= !numeric && u_hasBinaryProperty(c, UCHAR_ALPHABETIC) == 0;
  }
  if (int(lower) + int(upper) + int(digit) + int(other) < 2) return "pass_too_weak";
  return std::nullopt;
}

Result<std::string> compress_paths(const std::vector<std::string>& paths, const std::string& dest) {
  if (paths.empty()) return std::unexpected(AppErrorKind::other("No files selected"));
  if (core::has_nul(dest)) return std::unexpected(core::nul_path_error());
  auto name = core::last_component(dest);
  if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
  const std::string dir = core::parent_text(dest).value_or("");

  // Trees of the selected folders first, then the selected files, each in selection order.
  Collected tree;
  std::vector<Entry> files;
  for (const auto& p : paths) {
    struct stat st {};
    if (core::has_nul(p) || ::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::pair<dev_t, ino_t>> open_path{{st.st_dev, st.st_ino}};
      QV_TRY(collect_followed(p, "", "", open_path, tree));
    } else if (S_ISREG(st.st_mode)) {
      if (auto n = core::last_component(p))
        files.push_back({tree.name_for("", "", *n, false), false, p, static_cast<std::uint64_t>(st.st_size),
                         owner_executable(st)});
    } else {
      // A FIFO or device has no contents to store, and opening one could block the writer.
      tree.skipped.push_back(core::to_valid_utf8(p) + " (not a regular file or folder)");
    }
  }
  std::vector<Entry> entries = std::move(tree.entries);
  entries.insert(entries.end(), files.begin(), files.end());
  const std::vector<std::string>& skipped = tree.skipped;

  // Written under a hidden name of its own, so that nothing at `dest` is touched until the
  // archive is complete. The name does not grow with `dest`'s, which may already be as long
  // as a name can be.
  const std::string tmp = QV_TRY(reserve_file(dir, ".qv-archive.part"));
  WriteRun run;
  auto written = write_zip(entries, tmp, nullptr, run);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(written).error());
  }
  auto placed = core::place_with_free_name(
      dir, *name, [&](const std::string& t) { return core::rename_noreplace(tmp, t); }, &core::numbered_file_name);
  if (!placed) ::unlink(tmp.c_str());
  if (placed && !skipped.empty()) {
    // The archive holds everything else; the reply must still say what it does not hold.
    return std::unexpected(AppErrorKind::other(fmt::format("Archive {} written without: {}",
                                                           core::to_valid_utf8(*placed), fmt::join(skipped, ", "))));
  }
  return placed;
}

Result<ExportTarget> reserve_encrypted_export(const std::vector<std::string>& paths, std::string_view key) {
  if (auto code = check_archive_password(key)) return std::unexpected(AppErrorKind::other(*code));
  const std::string* first = nullptr;
  for (const auto& p : paths) {
    struct stat st {};
    if (!core::has_nul(p) && ::stat(p.c_str(), &st) == 0) {
      first = &p;
      break;
    }
  }
  if (first == nullptr) return std::unexpected(AppErrorKind::other("No files selected"));
  // A path without a last component ("/") fails the export as "invalid path" whatever else is
  // selected; nothing is reserved for it, least of all in the program's working folder.
  if (!core::last_component(*first)) return ExportTarget{core::join_path(".", local_time_name()), false};
  const std::string dir = core::parent_text(*first).value_or(".");
  return ExportTarget{QV_TRY(reserve_file(dir.empty() ? "." : dir, local_time_name())), true};
}

Result<std::string> write_encrypted_zip(const std::vector<std::string>& paths, const std::string& key,
                                        const std::string& dest, core::EventSink& events) {
  auto result = [&]() -> Result<void> {
    if (paths.empty()) return std::unexpected(AppErrorKind::other("No files selected"));
    if (auto code = check_archive_password(key)) return std::unexpected(AppErrorKind::other(*code));
    Collected collected;
    if (struct stat own {}; ::stat(dest.c_str(), &own) == 0) collected.own_archive = std::make_pair(own.st_dev, own.st_ino);
    for (const auto& p : paths) {
      struct stat st {};
      if (core::has_nul(p) || ::stat(p.c_str(), &st) != 0 || collected.is_own_archive(st)) continue;
      auto name = core::last_component(p);
      if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
      const std::string top = collected.name_for("", "", *name, S_ISDIR(st.st_mode));
      if (!S_ISDIR(st.st_mode)) {
        collected.entries.push_back({top, false, p, static_cast<std::uint64_t>(st.st_size), owner_executable(st)});
        continue;
      }
      collected.entries.push_back({top, true, {}, 0});
      QV_TRY(collect_unfollowed(p, top, *name, collected));
    }
    const std::vector<Entry>& entries = collected.entries;
    const std::size_t total = entries.size();
    std::size_t reported = 0;
    auto emit = [&](std::size_t done) {
      core::ojson payload;
      payload["done"] = done;
      payload["total"] = total;
      events.emit("enc-zip-progress", payload);
    };
    WriteRun run;
    run.on_progress = [&](std::size_t done) {
      for (std::size_t c = (reported / 20 + 1) * 20; c <= done; c += 20) emit(c);
      reported = std::max(reported, done);
    };
    QV_TRY(write_zip(entries, dest, key.c_str(), run));
    run.on_progress(total);
    if (total % 20 != 0) emit(total);
    return {};
  }();
  if (!result) {
    // Only the reservation is ours to remove; libzip has already dropped its own temporary file.
    ::unlink(dest.c_str());
    return std::unexpected(result.error());
  }
  return dest;
}

}  // namespace qv::files
