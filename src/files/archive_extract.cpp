// Extracting archives. The names inside an archive are outside input: each entry is placed by
// walking its components from the new output folder with openat and O_NOFOLLOW, so neither a
// ".." nor a link met on the way can lead out of the folder, and each file is created under a
// temporary name with O_EXCL and renamed into place (on the folder's descriptor, so no path
// through /proc is needed), never over an existing item, only after the reader has checked its
// data (size and CRC, and for AES entries the authentication code). Before anything is made,
// the archive's layout is checked: entries that share their data are refused.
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
#include <fmt/ranges.h>

#include "files/archive_internal.hpp"
#include "files/archives.hpp"
#include "files/testing.hpp"
#include "core/path_ops.hpp"
#include "core/zip_decode.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace qv::files {

using core::AppErrorKind;
using core::Result;
using core::UniqueFd;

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

// What went wrong with one entry, which decides what becomes of the output folder.
enum class Fault {
  Open,         // the entry could not be opened (a missing or wrong password among others)
  Data,         // its data failed a check or could not be read from the archive
  Write,        // a folder or file could not be made or written
  Unsupported,  // a compression method or encryption this reader does not know
  Cap,          // the byte cap was reached
};

struct ExtractFailure {
  AppErrorKind error;
  Fault fault;
};

std::unexpected<ExtractFailure> entry_failure(std::string_view entry, Fault fault, std::string_view message) {
  return std::unexpected(ExtractFailure{AppErrorKind::io(fmt::format("{}: {}", entry, message)), fault});
}

struct Extraction {
  zip_t* za;
  int archive_fd;  // our own descriptor of the archive, for the raw reads of AES entries
  const std::vector<ZipRecord>& records;
  const char* password;  // null: entries are opened without one
  int root_fd;
  std::uint64_t cap;
  std::uint64_t written = 0;
  std::size_t placed = 0;  // files and folders made
  // Entries of a method this reader does not know, each with why: the rest is still extracted.
  std::vector<std::string> not_extracted;
};

// Opens (creating where missing) the folders `comps[0..count)` below `root_fd`.
Result<UniqueFd> open_folders(int root_fd, const std::vector<std::string>& comps, std::size_t count) {
  UniqueFd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(AppErrorKind::from_errno(errno));
  for (std::size_t k = 0; k < count; ++k) {
    const char* c = comps[k].c_str();
    int fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST)
        return std::unexpected(AppErrorKind::from_errno(errno));
      fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(AppErrorKind::from_errno(errno));
    cur = UniqueFd(fd);
  }
  return cur;
}

std::string method_text(std::uint16_t method) {
  const char* label = nullptr;
  switch (method) {
    case 1: label = "Shrink"; break;
    case 6: label = "Implode"; break;
    case 9: label = "Deflate64"; break;
    case 10: label = "PKWARE Implode"; break;
    case 14: label = "LZMA"; break;
    case 96: label = "JPEG"; break;
    case 97: label = "WavPack"; break;
    case 98: label = "PPMd"; break;
    default: break;
  }
  return label ? fmt::format("{} ({})", method, label) : std::to_string(method);
}

// A source of an entry's stored bytes, decrypted: WinZip AES by our own reader over the raw
// bytes, anything else through libzip (which undoes the traditional encryption).
struct RawEntry {
  std::unique_ptr<AesEntryReader> aes;
  ZipFilePtr zf;
  std::int64_t read(char* buf, std::size_t n) { return aes ? aes->read(buf, n) : zip_fread(zf.get(), buf, n); }
  std::string read_error() const {
    if (aes) return aes->read_errno() == ENODATA ? "the archive is cut short" : core::errno_text(aes->read_errno());
    return zip_error_strerror(zip_file_get_error(zf.get()));
  }
};

std::expected<RawEntry, ExtractFailure> open_raw(Extraction& x, zip_uint64_t idx, const ZipRecord& rec,
                                                 std::string_view name) {
  RawEntry raw;
  if (rec.encrypted() && x.password == nullptr) return entry_failure(name, Fault::Open, zip_code_text(ZIP_ER_NOPASSWD));
  if (rec.method == ZIP_METHOD_AES) {
    if (!rec.encrypted() || !rec.aes) return entry_failure(name, Fault::Data, "damaged AES entry");
    auto [opened, reader] = AesEntryReader::open(x.archive_fd, rec, x.password);
    if (opened == AesEntryReader::Open::WrongPassword)
      return std::unexpected(ExtractFailure{AppErrorKind::other("wrong_password"), Fault::Open});
    if (opened != AesEntryReader::Open::Ok) return entry_failure(name, Fault::Data, "damaged AES entry");
    raw.aes = std::move(reader);
    return raw;
  }
  if (rec.encrypted() && (rec.flags & 0x40u) != 0)
    return entry_failure(name, Fault::Unsupported, "strong encryption is not supported");
  raw.zf.reset(zip_fopen_index_encrypted(x.za, idx, ZIP_FL_COMPRESSED, x.password));
  if (!raw.zf) {
    zip_error_t* e = zip_get_error(x.za);
    if (x.password != nullptr && zip_error_code_zip(e) == ZIP_ER_WRONGPASSWD)
      return std::unexpected(ExtractFailure{AppErrorKind::other("wrong_password"), Fault::Open});
    return entry_failure(name, Fault::Open, zip_error_strerror(e));
  }
  return raw;
}

// Decodes entry `idx` into a temporary file in `dirfd` and, once every check has passed, gives
// it the entry's name, or "name (n)" when an earlier entry took that name.
std::expected<void, ExtractFailure> extract_file(Extraction& x, zip_uint64_t idx, std::string_view name, int dirfd,
                                                 const std::string& leaf) {
  const ZipRecord& rec = x.records[idx];
  const std::uint16_t method = rec.aes && rec.method == ZIP_METHOD_AES ? rec.aes->method : rec.method;
  if (!core::zip_method_decodable(method))
    return entry_failure(name, Fault::Unsupported,
                         fmt::format("compression method {} is not supported", method_text(method)));
  RawEntry raw = QV_TRY(open_raw(x, idx, rec, name));

  std::string tmp;
  UniqueFd out;
  for (;;) {
    tmp = fmt::format(".qv-part-{}-{}", ::getpid(), g_temp_counter.fetch_add(1));
    out = UniqueFd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out) break;
    if (errno != EEXIST) return entry_failure(name, Fault::Write, core::errno_text(errno));
  }
  auto fail = [&](Fault fault, std::string_view message) {
    out = UniqueFd();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return entry_failure(name, fault, message);
  };

  bool over_cap = false;
  int write_err = 0;
  auto sink = [&](const char* p, std::size_t n) {
    if (n > x.cap - x.written) {
      over_cap = true;
      return false;
    }
    x.written += n;
    auto written = core::write_all(out.get(), std::string_view(p, n));
    write_err = written ? 0 : written.error().os_error;
    return written.has_value();
  };
  // AE-2 entries store no CRC; their authentication code stands in for it.
  core::ZipExpect expect{rec.size, rec.crc, rec.flags};
  if (rec.aes && rec.aes->version == 2) expect.crc.reset();
  auto read = [&](char* buf, std::size_t n) { return raw.read(buf, n); };
  switch (core::decode_zip_entry(method, read, expect, sink)) {
    case core::ZipDecode::Done: break;
    case core::ZipDecode::Stopped:
      if (over_cap)
        return fail(Fault::Cap,
                    fmt::format("the archive expands to more than {} bytes, the most one extraction may write here", x.cap));
      return fail(Fault::Write, core::errno_text(write_err));
    case core::ZipDecode::ReadFailed: return fail(Fault::Data, raw.read_error());
    case core::ZipDecode::Damaged:
      return fail(Fault::Data, x.password != nullptr && rec.encrypted()
                                   ? "the data does not match its size or CRC (a wrong password or a damaged archive)"
                                   : "the data does not match its size or CRC (a damaged archive)");
    case core::ZipDecode::Unsupported:
      return fail(Fault::Unsupported, fmt::format("compression method {} is not supported", method_text(method)));
  }
  if (raw.aes && !raw.aes->authentic()) {
    if (raw.aes->read_failed()) return fail(Fault::Data, raw.read_error());
    return fail(Fault::Data, "the data does not match its authentication code (a wrong password or a damaged archive)");
  }
  if (::close(out.release()) != 0) return fail(Fault::Write, core::errno_text(errno));
  for (unsigned n = 0;; ++n) {
    const std::string target = core::numbered_name(leaf, n);
    auto placed = core::rename_noreplace_at(dirfd, tmp.c_str(), dirfd, target.c_str());
    if (placed) return {};
    const int err = placed.error().os_error;
    if (err != EEXIST || n >= 100000) return fail(Fault::Write, core::errno_text(err));
  }
}

std::expected<void, ExtractFailure> extract_entries(Extraction& x) {
  for (std::size_t i = 0; i < x.records.size(); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    // A name holding NUL is not the name any tool shows for it: the entry is left out.
    if (x.records[i].raw_name.find('\0') != std::string::npos) continue;
    const char* decoded = zip_get_name(x.za, idx, 0);
    if (decoded == nullptr) continue;
    const std::string_view name(decoded);
    auto comps = enclosed_components(name);
    if (!comps) continue;
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    if (is_dir || comps->empty()) {
      if (auto d = open_folders(x.root_fd, *comps, comps->size()); !d)
        return entry_failure(name, Fault::Write, d.error().message);
      x.placed += comps->empty() ? 0 : 1;
      continue;
    }
    auto parent = open_folders(x.root_fd, *comps, comps->size() - 1);
    if (!parent) return entry_failure(name, Fault::Write, parent.error().message);
    auto extracted = extract_file(x, idx, name, parent->get(), comps->back());
    if (!extracted && extracted.error().fault == Fault::Unsupported) {
      x.not_extracted.push_back(std::move(extracted.error().error.message));
      continue;
    }
    if (!extracted) return extracted;
    ++x.placed;
  }
  return {};
}

struct OpenFailure {
  bool by_reader;  // the file opened but could not be read as an archive
  std::string message;
};

struct OpenArchive {
  ZipPtr za;
  UniqueFd fd;  // our own descriptor; libzip holds another
  std::vector<ZipRecord> records;
};

// Opens an archive for reading and checks its layout; the error kind is the caller's.
std::expected<OpenArchive, OpenFailure> open_archive(const std::string& path) {
  auto f = core::open_regular_file(path);
  if (!f) return std::unexpected(OpenFailure{false, core::errno_text(f.error().os_error)});
  OpenArchive a;
  a.fd = std::move(f->fd);
  UniqueFd for_zip(::fcntl(a.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!for_zip) return std::unexpected(OpenFailure{false, core::errno_text(errno)});
  int code = 0;
  zip_t* za = zip_fdopen(for_zip.get(), ZIP_RDONLY, &code);
  if (za == nullptr) return std::unexpected(OpenFailure{true, zip_code_text(code)});
  for_zip.release();  // libzip owns it now
  a.za.reset(za);
  auto layout = read_zip_layout(a.fd.get());
  if (!layout) return std::unexpected(OpenFailure{true, std::move(layout.error())});
  if (static_cast<zip_int64_t>(layout->size()) != zip_get_num_entries(za, 0))
    return std::unexpected(OpenFailure{true, "damaged archive: wrong entry count"});
  a.records = std::move(*layout);
  return a;
}

// Makes `dir/name`, or the first free `dir/name (n)`, with a plain mkdir: a name already
// taken, by a folder or anything else, is never shared with another extraction.
Result<std::string> make_output_folder(const std::string& dir, const std::string& name) {
  return core::place_with_free_name(
      dir, name, [](const std::string& t) { return core::errno_result(::mkdir(t.c_str(), 0777) == 0 ? 0 : errno); });
}

// Extracts into `out_path`, which this call has just made. What a failure leaves: a plain
// extraction keeps the entries placed before it (and reports an entry it could not open as
// the reader's parse error); a decryption removes its folder when an entry cannot be opened
// or fails its checks, so that a wrong password or altered data leaves nothing behind; both
// remove it at the byte cap. An entry of a method neither can read is passed over: the others
// are extracted and the reply names it (a folder that would stay empty is removed).
Result<std::string> run_extraction(OpenArchive& a, const std::string& out_path, const char* password) {
  const bool decrypting = password != nullptr;
  UniqueFd root(::open(out_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(AppErrorKind::from_errno(errno));
  Extraction x{a.za.get(), a.fd.get(), a.records, password, root.get(), byte_cap_for(root.get())};
  auto r = extract_entries(x);
  if (r && x.not_extracted.empty()) return out_path;
  if (r && x.placed > 0) {
    // What could be read is in place; the reply names what could not.
    return std::unexpected(AppErrorKind::other(
        fmt::format("Extracted into {} except: {}", core::to_valid_utf8(out_path), fmt::join(x.not_extracted, "; "))));
  }
  if (r) {
    // Nothing could be read: no empty folder stays, and the reply is the first entry's reason.
    root = UniqueFd();
    (void)core::remove_tree(out_path);
    return std::unexpected(AppErrorKind::io(x.not_extracted.front()));
  }
  root = UniqueFd();
  const Fault fault = r.error().fault;
  if (fault == Fault::Cap || fault == Fault::Unsupported || (decrypting && (fault == Fault::Open || fault == Fault::Data)))
    (void)core::remove_tree(out_path);
  AppErrorKind e = std::move(r.error().error);
  if (fault == Fault::Open && !decrypting) e.kind = AppErrorKind::Kind::Parse;
  return std::unexpected(std::move(e));
}

}  // namespace

void set_extract_byte_cap(std::optional<std::uint64_t> cap) {
  g_byte_cap.store(cap ? static_cast<std::int64_t>(std::min<std::uint64_t>(*cap, INT64_MAX)) : -1);
}

Result<std::string> decompress_archive(const std::string& path, const std::string& dest_dir) {
  if (core::has_nul(path) || core::has_nul(dest_dir)) return std::unexpected(core::nul_path_error());
  auto archive = open_archive(path);
  if (!archive) {
    auto& f = archive.error();
    return std::unexpected(f.by_reader ? AppErrorKind::parse(f.message) : AppErrorKind::io(f.message));
  }
  auto name = core::last_component(dest_dir);
  if (!name) return std::unexpected(AppErrorKind::other("invalid path"));
  const std::string dir = core::parent_text(dest_dir).value_or("");
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(AppErrorKind::from_errno(ec.value()));
  }
  auto out = make_output_folder(dir, *name);
  if (!out) return out;
  return run_extraction(*archive, *out, nullptr);
}

Result<std::string> extract_encrypted_zip(const std::string& archive, const std::string& key) {
  if (core::has_nul(archive)) return std::unexpected(core::nul_path_error());
  std::string stem = "archive";
  if (auto n = core::last_component(archive)) {
    const std::size_t dot = n->rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? *n : n->substr(0, dot);
  }
  const std::string dir = core::parent_text(archive).value_or(".");
  auto out = make_output_folder(dir, stem);
  if (!out) return out;
  auto opened = open_archive(archive);
  if (!opened) return std::unexpected(AppErrorKind::io(opened.error().message));
  return run_extraction(*opened, *out, key.c_str());
}

}  // namespace qv::files
