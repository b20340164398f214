// Extracting archives. The names inside an archive are outside input: each entry is placed by
// walking its components from the new output folder with openat and O_NOFOLLOW, so neither a
// ".." nor a link met on the way can lead out of the folder, and each file is created under a
// temporary name with O_EXCL and renamed into place, never over an existing item, only after
// the reader has checked its data (CRC, and for AES entries the authentication code).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "files/archive_internal.hpp"
#include "files/archives.hpp"
#include "files/path_ops.hpp"
#include "text/file_reader.hpp"

namespace qv::files {

using core::AppErrorKind;
using core::Result;
using text::UniqueFd;

namespace {

constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull << 20;
std::atomic<std::int64_t> g_byte_cap{-1};
std::atomic<std::uint64_t> g_temp_counter{0};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::uint64_t byte_cap_for(int dirfd) {
  const std::int64_t set = g_byte_cap.load();
  if (set >= 0) return static_cast<std::uint64_t>(set);
  struct statvfs vs {};
  if (::fstatvfs(dirfd, &vs) != 0) return UINT64_MAX;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  return free_bytes > FREE_SPACE_MARGIN ? free_bytes - FREE_SPACE_MARGIN : 0;
}

// The components of an entry's name that stay inside the output folder, or none when the name
// must be skipped: absolute, with a drive prefix, or climbing above the folder. "/" and "\"
// both separate components; "." counts for nothing and ".." removes the component before it.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    i = j + 1;
  }
  return out;
}

// A failure of one extraction, with what the caller must do about the output folder.
struct ExtractFailure {
  AppErrorKind error;
  bool entry_open = false;  // the reader could not open an entry
  bool over_cap = false;
};

struct Extraction {
  zip_t* za;
  const char* password;  // null: entries are opened without one
  int root_fd;
  std::uint64_t cap;
  std::uint64_t written = 0;
};

// Opens (creating where missing) the folders `comps[0..count)` below `root_fd`.
std::expected<UniqueFd, int> open_folders(int root_fd, const std::vector<std::string>& comps, std::size_t count) {
  UniqueFd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  for (std::size_t k = 0; k < count; ++k) {
    const char* c = comps[k].c_str();
    int fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    cur = UniqueFd(fd);
  }
  return cur;
}

// A path naming `name` in the folder open as `dirfd` whatever happens to the path it was
// reached by, so that the shared no-replace rename can work on it.
std::string fd_path(int dirfd, std::string_view name) { return fmt::format("/proc/self/fd/{}/{}", dirfd, name); }

int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

std::expected<void, ExtractFailure> extract_file(Extraction& x, zip_file_t* zf, int dirfd, const std::string& name) {
  std::string tmp;
  UniqueFd out;
  for (;;) {
    tmp = fmt::format(".qv-part-{}-{}", ::getpid(), g_temp_counter.fetch_add(1));
    out = UniqueFd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out) break;
    if (errno != EEXIST) return std::unexpected(ExtractFailure{AppErrorKind::from_errno(errno)});
  }
  auto fail = [&](ExtractFailure f) {
    out = UniqueFd();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(std::move(f));
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail({AppErrorKind::io(zip_error_strerror(zip_file_get_error(zf)))});
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    if (got > x.cap - x.written) {
      return fail({AppErrorKind::io(fmt::format("the archive expands to more than {} bytes, the most one "
                                                "extraction may write here",
                                                x.cap)),
                   false, true});
    }
    x.written += got;
    if (int err = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)))
      return fail({AppErrorKind::from_errno(err)});
  }
  if (::close(out.release()) != 0) return fail({AppErrorKind::from_errno(errno)});
  if (int err = rename_noreplace(fd_path(dirfd, tmp), fd_path(dirfd, name)))
    return fail({AppErrorKind::from_errno(err)});
  return {};
}

std::expected<void, ExtractFailure> extract_entries(Extraction& x) {
  const zip_int64_t count = zip_get_num_entries(x.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    ZipFilePtr zf(x.password != nullptr ? zip_fopen_index_encrypted(x.za, idx, 0, x.password)
                                        : zip_fopen_index(x.za, idx, 0));
    if (!zf) {
      zip_error_t* e = zip_get_error(x.za);
      if (x.password != nullptr && zip_error_code_zip(e) == ZIP_ER_WRONGPASSWD)
        return std::unexpected(ExtractFailure{AppErrorKind::other("wrong_password"), true});
      return std::unexpected(ExtractFailure{AppErrorKind::io(zip_error_strerror(e)), true});
    }
    const char* raw = zip_get_name(x.za, idx, 0);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    auto comps = enclosed_components(name);
    if (!comps) continue;
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    if (is_dir || comps->empty()) {
      if (auto d = open_folders(x.root_fd, *comps, comps->size()); !d)
        return std::unexpected(ExtractFailure{AppErrorKind::from_errno(d.error())});
      continue;
    }
    auto parent = open_folders(x.root_fd, *comps, comps->size() - 1);
    if (!parent) return std::unexpected(ExtractFailure{AppErrorKind::from_errno(parent.error())});
    if (auto r = extract_file(x, zf.get(), parent->get(), comps->back()); !r) return r;
  }
  return {};
}

struct OpenFailure {
  bool by_reader;  // the file opened but libzip could not read it as an archive
  std::string message;
};

// Opens an archive for reading; the error kind is the caller's.
std::expected<ZipPtr, OpenFailure> open_archive(const std::string& path) {
  auto f = text::open_regular_file(path);
  if (!f) return std::unexpected(OpenFailure{false, core::errno_text(errno)});
  int code = 0;
  zip_t* za = zip_fdopen(f->fd.get(), ZIP_RDONLY, &code);
  if (za == nullptr) return std::unexpected(OpenFailure{true, zip_code_text(code)});
  f->fd.release();  // libzip owns it now
  return ZipPtr(za);
}

// Makes `dir/name`, or the first free `dir/name (n)`, with a plain mkdir: a name already
// taken, by a folder or anything else, is never shared with another extraction.
Result<std::string> make_output_folder(const std::string& dir, const std::string& name) {
  auto made =
      place_with_free_name(dir, name, [](const std::string& t) { return ::mkdir(t.c_str(), 0777) == 0 ? 0 : errno; });
  if (!made) return std::unexpected(AppErrorKind::from_errno(made.error()));
  return *made;
}

// Extracts into `out_path`, which this call has just made. A plain extraction (no password)
// keeps what it wrote when an entry cannot be opened and reports that as the reader's parse
// error; a decryption removes its folder then, so that a wrong password leaves nothing behind.
Result<std::string> run_extraction(zip_t* za, const std::string& out_path, const char* password) {
  const bool decrypting = password != nullptr;
  UniqueFd root(::open(out_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(AppErrorKind::from_errno(errno));
  Extraction x{za, password, root.get(), byte_cap_for(root.get())};
  auto r = extract_entries(x);
  if (r) return out_path;
  root = UniqueFd();
  if (r.error().over_cap || (r.error().entry_open && decrypting)) remove_tree(out_path);
  AppErrorKind e = std::move(r.error().error);
  if (r.error().entry_open && !decrypting) e.kind = AppErrorKind::Kind::Parse;
  return std::unexpected(std::move(e));
}

}  // namespace

void set_extract_byte_cap(std::optional<std::uint64_t> cap) {
  g_byte_cap.store(cap ? static_cast<std::int64_t>(std::min<std::uint64_t>(*cap, INT64_MAX)) : -1);
}

Result<std::string> decompress_archive(const std::string& path, const std::string& dest_dir) {
  if (has_nul(path) || has_nul(dest_dir)) return std::unexpected(nul_path_error());
  auto za = open_archive(path);
  if (!za) {
    auto& f = za.error();
    return std::unexpected(f.by_reader ? AppErrorKind::parse(f.message) : AppErrorKind::io(f.message));
  }
  auto name = last_component(dest_dir);
  if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
  const std::string dir = parent_text(dest_dir).value_or("");
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(AppErrorKind::from_errno(ec.value()));
  }
  auto out = make_output_folder(dir, *name);
  if (!out) return out;
  return run_extraction(za->get(), *out, nullptr);
}

Result<std::string> extract_encrypted_zip(const std::string& archive, const std::string& key) {
  if (has_nul(archive)) return std::unexpected(nul_path_error());
  std::string stem = "archive";
  if (auto n = last_component(archive)) {
    const std::size_t dot = n->rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? *n : n->substr(0, dot);
  }
  const std::string dir = parent_text(archive).value_or(".");
  auto out = make_output_folder(dir, stem);
  if (!out) return out;
  auto za = open_archive(archive);
  if (!za) return std::unexpected(AppErrorKind::io(za.error().message));
  return run_extraction(za->get(), *out, key.c_str());
}

}  // namespace qv::files
