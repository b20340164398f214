/*
 * Finds, downloads, verifies and installs a newer program file. The free function check reads a
 * JSON manifest and makes an Offer only of a version above the running one. The free function
 * install streams that offer into a temporary file beside the program, verifies the signature over
 * the bytes on disk and renames the file over the program. Service ties the two together: its
 * check stores the offer that its install later uses, so a check must have succeeded first. mu_
 * guards settings and offer and is released during transfers, while install_mu_ admits one install
 * at a time.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "platform/process.hpp"

#ifndef QV_UPDATE_HOST
#define QV_UPDATE_HOST ""
#endif
#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif
#ifndef QV_UPDATE_MAX_BYTES
// 512 MiB (536870912 bytes) unless the build defines another limit. install applies it both to the
// announced length and to the bytes that arrive.
#define QV_UPDATE_MAX_BYTES (512ull << 20)
#endif

namespace qv::shell::update {

namespace {

// A failure shown as its text alone.
std::unexpected<core::AppErrorKind> update_error(std::string text) {
  return std::unexpected(core::AppErrorKind::other(std::move(text)));
}

// Joined directly to the host, so the host must not end in a slash; set_test_settings strips
// trailing ones.
constexpr const char* kManifestPath = "/quorrelin/latest.json";
// 1 MiB. check refuses the chunk that would pass it, so the manifest held in memory stays within
// this size.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Takes padded Base64 on one line. Empty input and lengths that are not a multiple of four are
// refused.
std::optional<std::string> base64_decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in[in.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" reports
  // 3 bytes, has one "=", and leaves the 2 bytes "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The lines are views into the text, which must outlive them. Empty lines in the middle are kept,
// because verify goes by line position, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A public key of the wrong length gives no key object and so counts as a failed check. The digest
// argument is null because Ed25519 does its own hashing and takes the message whole.
bool ed25519_verify(std::string_view sig, std::string_view msg, std::string_view pk) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()), pk.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Returns the 64 raw bytes, not hex, because verify uses them directly as the signed message.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(md), len);
}

// Numeric identifiers: digits only, no leading zero.
bool numeric_id(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return s.size() == 1 || s[0] != '0';
}

bool valid_id(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
                           std::string_view::npos;
}

// An empty input still gives one empty piece. That is how "1.0.0-" and "1.0.0+" are refused: the
// empty piece fails valid_id.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// Both lists hold views into the string given to parse_semver, so that string must outlive this
// struct.
struct SemVer {
  std::vector<std::string_view> core;  // three numeric identifiers
  std::vector<std::string_view> pre;
};

std::optional<SemVer> parse_semver(std::string_view v) {
  // Build metadata goes first because it may contain dashes: in "1.2.3+a-b" the dash starts no
  // pre-release. It is checked but not kept, so versions that differ only there compare as equal.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    for (auto id : split(v.substr(plus + 1), '.'))
      if (!valid_id(id)) return std::nullopt;
    v = v.substr(0, plus);
  }
  SemVer out;
  // The first dash ends the core and later ones belong to the identifiers: "1.2.3-rc-1.2" has the
  // pre-release identifiers "rc-1" and "2".
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = split(v.substr(dash + 1), '.');
    // An identifier of digits alone may not start with a zero, so "1.0.0-01" is refused while
    // "1.0.0-0a" is accepted.
    for (auto id : out.pre)
      if (!valid_id(id) || (id.find_first_not_of("0123456789") == std::string_view::npos && !numeric_id(id)))
        return std::nullopt;
    v = v.substr(0, dash);
  }
  out.core = split(v, '.');
  if (out.core.size() != 3) return std::nullopt;
  for (auto id : out.core)
    if (!numeric_id(id) || id.size() > 18) return std::nullopt;
  return out;
}

// Compares digit strings without converting them, so a long number cannot overflow. This relies on
// numeric_id having refused leading zeros: "10" is above "9" by length, and "12" is above "10" by
// text.
int compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The scheme and host of `url` is acceptable for this download: https, or the test hooks'
// plain-http loopback host itself.
bool url_allowed(const Settings& s, std::string_view url) {
  if (url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://")) return true;
  return s.loopback_http && url.size() > s.host.size() && url.substr(0, s.host.size()) == s.host &&
         url[s.host.size()] == '/';
}

// get holds this as a static local, so curl's global set-up runs once and before the first handle,
// even when several threads arrive together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One GET with the update's limits. `sink` returns false to abort the transfer.
core::Result<void> get(const Settings& s, const std::string& url, long total_timeout_s,
                                     const std::function<bool(CURL*, std::string_view)>& sink) {
  static CurlGlobal global;
  if (!url_allowed(s, url)) return update_error("refused a non-https address: " + url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return update_error("cannot start a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  // curl hands its write callback one plain pointer, so the handle and the sink travel together in
  // this struct. It stays on the stack until curl_easy_perform has returned.
  struct Ctx {
    CURL* h;
    const std::function<bool(CURL*, std::string_view)>* sink;
    bool aborted = false;
  } ctx{h.get(), &sink};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, s.loopback_http ? "http,https" : "https");
  // Redirects stay on https, whatever the first address was.
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  // A status of 400 or above becomes a transfer error, so the text of an error page is not taken
  // for a manifest or a package.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  // Zero sets no total limit. install passes zero because a large package on a slow line may
  // rightly take long; the low-speed limit below still ends a transfer that stalls.
  if (total_timeout_s > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, total_timeout_s);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, s.stall_timeout_s);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "Quorrelin-updater");
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* u) -> size_t {
    auto* c = static_cast<Ctx*>(u);
    if (!(*c->sink)(c->h, std::string_view(p, sz * n))) {
      // Returning 0 for a chunk with bytes makes curl stop with a write error. The flag lets get
      // tell a refusal by the sink from a failed transfer.
      c->aborted = true;
      return 0;
    }
    return sz * n;
  });
  CURLcode rc = curl_easy_perform(h.get());
  if (ctx.aborted) return update_error("aborted");
  if (rc != CURLE_OK) return update_error(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  // Empty bodies never reach the sink; give it one empty call so that it sees the headers.
  if (!sink(h.get(), {})) return update_error("aborted");
  return {};
}

std::string random_suffix() {
  unsigned char b[8];
  // The clock is enough as a fallback because install opens the file with O_EXCL, so a name
  // already in use makes the open fail and no existing file is overwritten.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(b, &t, sizeof b);
  }
  return core::to_hex(b);
}

std::string errno_text(int e) { return std::strerror(e); }

// A temporary file that is removed unless it was installed.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Whether the system's package manager put the program file in place: everything under /usr is
// the package manager's, and dpkg knows every file of the packages it installed, wherever they
// lie. Such a file comes back with the package's next upgrade, and dpkg's records would no
// longer match what is on disk.
bool installed_by_package(const std::string& program_path, const std::string& package_database) {
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(program_path, ec).string();
  // When the path cannot be resolved, the path as given stands in for it.
  const std::string resolved = ec ? program_path : real;
  if (program_path.starts_with("/usr/") || resolved.starts_with("/usr/")) return true;
  std::vector<std::string> paths = {program_path};
  // The package's records may hold the link's path or its target's, so both are looked up.
  if (resolved != program_path) paths.push_back(resolved);
  for (const std::string& path : paths) {
    // dpkg-query reads a path with wildcards as a pattern; escaped, the path matches itself only.
    std::string pattern;
    for (char c : path) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
      pattern += c;
    }
    std::vector<std::string> argv = {"dpkg-query"};
    if (!package_database.empty()) argv.push_back("--admindir=" + package_database);
    argv.insert(argv.end(), {"--search", "--", pattern});
    auto r = platform::run_process(argv, std::chrono::seconds(10));
    // Only a clean exit with code 0 counts as a match. A system without dpkg-query, a timeout and
    // an unknown path all move on to the next path and finally give false.
    if (r.started && !r.timed_out && r.exit_code == 0) return true;
  }
  return false;
}

}  // namespace

Settings built_in_settings() {
  Settings s;
  s.host = QV_UPDATE_HOST;
  s.public_key = QV_UPDATE_PUBLIC_KEY;
  s.max_package_bytes = QV_UPDATE_MAX_BYTES;
  return s;
}

std::string package_key() {
  struct utsname u {};
  ::uname(&u);
  // The kernel's machine name completes the key, for example "linux-x86_64".
  return std::string("linux-") + u.machine;
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b, and none when either is not a
// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (int c = compare_numeric(x->core[i], y->core[i])) return c;
  // A pre-release comes before its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  // The first identifier that differs decides. For "1.0.0-rc.2" against "1.0.0-rc.10", "rc" ties,
  // then "2" is shorter than "10" and so lower.
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    auto p = x->pre[i], q = y->pre[i];
    // A numeric identifier ranks below one with letters, so "1.0.0-1" comes before "1.0.0-alpha".
    bool pn = numeric_id(p), qn = numeric_id(q);
    int c;
    if (pn && qn)
      c = compare_numeric(p, q);
    else if (pn != qn)
      c = pn ? -1 : 1;
    else
      c = p < q ? -1 : p > q ? 1 : 0;
    if (c) return c;
  }
  // All shared identifiers tied, so the longer list is newer: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

// An empty result has two meanings: nothing newer, which is silent, or a failure, which fail
// writes to standard error.
std::optional<Offer> check(const Settings& s, std::string_view running, std::string_view machine) {
  auto fail = [](const std::string& why) -> std::optional<Offer> {
    std::cerr << "update check: " << why << std::endl;
    return std::nullopt;
  };
  if (s.host.empty() || s.public_key.empty()) return fail("no update server or key in this build");
  std::string body;
  bool too_big = false;
  auto got = get(s, s.host + kManifestPath, s.manifest_timeout_s, [&](CURL*, std::string_view chunk) {
    // Sets the flag and returns false in one expression. The flag is tested before got because the
    // error from get would only say "aborted".
    if (body.size() + chunk.size() > kMaxManifestBytes) return !(too_big = true);
    body.append(chunk);
    return true;
  });
  if (too_big) return fail("the manifest is too large");
  if (!got) return fail(got.error().message);
  auto m = core::parse_json(body);
  if (!m || !m->is_object()) return fail("the manifest is not a JSON object");
  auto text = [](const core::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(*m, "version");
  if (!version) return fail("the manifest has no version");
  auto order = compare_versions(*version, running);
  if (!order) return fail("the manifest's version \"" + *version + "\" is not a semantic version");
  // An equal or older version is a normal outcome, not a failure, so nothing is logged.
  if (*order <= 0) return std::nullopt;
  auto packages = m->find("packages");
  if (packages == m->end() || !packages->is_object()) return fail("the manifest has no packages");
  auto pkg = packages->find(std::string(machine));
  if (pkg == packages->end() || !pkg->is_object()) return fail("no package for " + std::string(machine));
  auto url = text(*pkg, "url");
  auto sig = text(*pkg, "signature");
  if (!url || !sig) return fail("the package for " + std::string(machine) + " has no url or signature");
  // Tested here so that an unusable address does not become an offer; get tests it again before
  // the download.
  if (!url_allowed(s, *url)) return fail("the package address is not https");
  // The field holds a whole signature file in Base64. Only this outer layer is removed here, and
  // verify reads the lines inside.
  auto sig_text = base64_decode(*sig);
  if (!sig_text) return fail("the package signature is not Base64");
  Offer o;
  o.version = *version;
  o.notes = text(*m, "notes").value_or("");
  o.url = *url;
  o.signature = std::move(*sig_text);
  return o;
}

core::Result<void> verify(std::string_view data, std::string_view signature_file,
                                        std::string_view public_key_b64) {
  auto key_file = base64_decode(public_key_b64);
  if (!key_file) return update_error("the update key is not valid");
  std::string key;
  // Only the first line that is neither empty nor a comment is tried. If it does not decode, key
  // stays empty and the size test below refuses it.
  for (auto line : lines_of(*key_file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    if (auto k = base64_decode(line)) key = *k;
    break;
  }
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key, which is why the views below
  // start at 2 and 10.
  if (key.size() != 42 || key.substr(0, 2) != "Ed") return update_error("the update key is not valid");
  const std::string_view key_id = std::string_view(key).substr(2, 8), pk = std::string_view(key).substr(10);

  auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The order of lines is fixed: comment, signature, trusted comment, and the signature over that
  // comment. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return update_error("the update's signature is malformed");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is the bare
  // 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return update_error("the update's signature is malformed");
  std::string_view alg = std::string_view(*sig).substr(0, 2), sig_id = std::string_view(*sig).substr(2, 8),
                   ed = std::string_view(*sig).substr(10);
  // The id serves to give a clearer message; the signature check below is what decides.
  if (sig_id != key_id) return update_error("the update is signed with another key");
  // Declared outside the branches because message may point into it until the check is done.
  std::string digest;
  std::string_view message;
  // The case of the second letter tells what was signed: "Ed" means the data itself, "ED" its
  // BLAKE2b digest.
  if (alg == "Ed") {
    message = data;
  } else if (alg == "ED") {
    auto d = blake2b512(data);
    if (!d) return update_error("cannot compute the update's digest");
    digest = std::move(*d);
    message = digest;
  } else {
    return update_error("the update's signature uses an unknown algorithm");
  }
  if (!ed25519_verify(ed, message, pk)) return update_error("the update's signature does not match");
  // The second signature covers the 64 bytes of the first followed by the comment's text without
  // its prefix. This binds the comment to this very signature, so one taken from another file
  // fails.
  std::string signed_comment(ed);
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(*global, signed_comment, pk))
    return update_error("the update's trusted comment does not match its signature");
  return {};
}

core::Result<void> install(const Settings& s, const Offer& offer, const std::string& program_path,
                                         const Progress& progress) {
  struct stat st {};
  // The mode read here is used again near the end, when the new file takes over the old one's
  // permissions.
  if (program_path.empty() || ::stat(program_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return update_error("the program file cannot be found");
  // dir keeps its slash and folder drops it: "/opt/q/quorrelin" gives "/opt/q/" and "/opt/q". For
  // a program in the root both are "/".
  const std::string dir = program_path.substr(0, program_path.rfind('/') + 1);
  const std::string folder = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
  if (installed_by_package(program_path, s.package_database))
    return update_error("Cannot update: the program file " + program_path +
                        " was installed by a package. Update Quorrelin with whatever installed it.");

  // The temporary file comes first, before any byte is fetched: a folder the user may not
  // write is known at once, and the rename that installs stays within one file system.
  TempFile tmp;
  tmp.path = dir + ".quorrelin-update-" + random_suffix();
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the unverified file private and
  // not executable.
  tmp.fd = ::open(tmp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (tmp.fd < 0) {
    int e = errno;
    // With the path empty, the destructor does not unlink a file that this call did not create.
    tmp.path.clear();
    return update_error("Cannot update: the program's folder " + folder + " cannot be written (" + errno_text(e) +
                        "). Update Quorrelin with whatever installed it.");
  }

  std::uint64_t received = 0;
  bool started = false;
  std::string failure;
  auto got = get(s, offer.url, 0, [&](CURL* h, std::string_view chunk) {
    // The length is read at the first call because the headers have arrived by then. It stays
    // negative when the server gave none.
    if (!started) {
      started = true;
      curl_off_t len = -1;
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (len >= 0 && static_cast<std::uint64_t>(len) > s.max_package_bytes) {
        failure = "the update is larger than allowed";
        return false;
      }
      if (progress.started) progress.started(len >= 0 ? std::optional<std::uint64_t>(len) : std::nullopt);
    }
    // get makes one empty call at the end. For an empty body it is the first call and reports the
    // start; otherwise there is nothing left to do.
    if (chunk.empty()) return true;
    // Counted as well because the announced length may be missing.
    if (received + chunk.size() > s.max_package_bytes) {
      failure = "the update is larger than allowed";
      return false;
    }
    for (std::size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(tmp.fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = "cannot write the update: " + errno_text(errno);
        return false;
      }
      // write may take only part of the chunk, so the loop goes on from where it stopped.
      off += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    if (progress.chunk) progress.chunk(chunk.size());
    return true;
  });
  // failure holds the sink's own reason; without one, the error came from the transfer.
  if (!got) return update_error(failure.empty() ? "the update cannot be downloaded: " + got.error().message : failure);
  if (progress.finished) progress.finished();

  // Verified from the bytes on disk, the very ones that will be installed.
  std::string_view data;
  void* map = nullptr;
  // mmap refuses a length of zero, so an empty download goes to verify as empty data.
  if (received > 0) {
    map = ::mmap(nullptr, received, PROT_READ, MAP_SHARED, tmp.fd, 0);
    if (map == MAP_FAILED) return update_error("cannot read the update: " + errno_text(errno));
    data = std::string_view(static_cast<const char*>(map), received);
  }
  auto ok = verify(data, offer.signature, s.public_key);
  // Unmapped before the result is acted on, so a failed verification leaves no mapping behind.
  if (map) ::munmap(map, received);
  QV_TRY(std::move(ok));

  // The new file gets the old one's permission bits. fsync comes before the rename so that a crash
  // cannot leave the program's name on a file whose contents had not reached the disk.
  if (::fchmod(tmp.fd, st.st_mode & 07777) != 0 || ::fsync(tmp.fd) != 0)
    return update_error("cannot prepare the update: " + errno_text(errno));
  // The name switches in one step, so there is no moment without a program file, and the running
  // process keeps the old file it has open.
  if (::rename(tmp.path.c_str(), program_path.c_str()) != 0)
    return update_error("cannot replace the program file: " + errno_text(errno));
  tmp.keep = true;
  // Syncing the folder makes the rename itself last through a crash. Failure is ignored because
  // the new program is already in place.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Service::Service(core::EventSink& sink, std::string running_version, std::string program_path)
    : sink_(sink), running_(std::move(running_version)), program_(std::move(program_path)),
      settings_(built_in_settings()) {}

// Gives the page the version and notes, or JSON null when there is no offer. The settings are
// copied so that mu_ is free during the network transfer.
core::json Service::check() {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  auto offer = update::check(s, running_);
  if (!offer) return nullptr;
  core::json reply = {{"version", offer->version}, {"body", offer->notes}};
  std::lock_guard lock(mu_);
  offer_ = std::move(offer);
  return reply;
}

core::Result<void> Service::install() {
  // A second call is refused at once instead of waiting and then installing the same update again.
  std::unique_lock busy(install_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return update_error("an update is already being installed");
  Settings s;
  std::optional<Offer> offer;
  {
    std::lock_guard lock(mu_);
    s = settings_;
    // The copy keeps this install on one offer even if a check replaces the stored one meanwhile.
    offer = offer_;
  }
  if (!offer) return update_error("no update available");
  // Chunks arrive in pieces of a few KiB; the page needs far fewer events than that.
  std::uint64_t pending = 0;
  auto last = std::chrono::steady_clock::now();
  auto send = [this](const char* event, core::json data) {
    core::json payload = {{"event", event}};
    if (!data.is_null()) payload["data"] = std::move(data);
    sink_.emit("update-progress", payload);
  };
  // The callbacks capture local variables by reference; update::install calls them on this thread,
  // before it returns.
  Progress p;
  p.started = [&](std::optional<std::uint64_t> len) {
    core::json data = core::json::object();
    if (len) data["contentLength"] = *len;
    send("Started", data);
  };
  // Bytes add up until 50 ms have passed since the last event: chunks of 4096 bytes after 10, 30
  // and 60 ms give one event with 12288.
  p.chunk = [&](std::uint64_t n) {
    pending += n;
    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::milliseconds(50)) {
      send("Progress", {{"chunkLength", pending}});
      pending = 0;
      last = now;
    }
  };
  // Sends what is still held back, so the reported lengths add up to the whole download.
  // "Finished" refers to the download alone; verification and replacement follow it.
  p.finished = [&] {
    if (pending) send("Progress", {{"chunkLength", pending}});
    pending = 0;
    send("Finished", nullptr);
  };
  auto r = update::install(s, *offer, program_, p);
  if (!r) std::cerr << "update install: " << r.error().message << std::endl;
  return r;
}

core::Result<void> Service::set_test_settings(const std::string& host, const std::string& public_key) {
  // Starting from the built-in values keeps the size limit and the timeouts; only host and key
  // change.
  Settings s = built_in_settings();
  s.host = host;
  s.public_key = public_key;
  while (!s.host.empty() && s.host.back() == '/') s.host.pop_back();
  if (s.host.starts_with("http://")) {
    std::string_view rest = std::string_view(s.host).substr(7);
    rest = rest.substr(0, rest.find('/'));
    auto colon = rest.rfind(':');
    std::string_view name = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
      return update_error("a plain-http update host must be a loopback address");
    s.loopback_http = true;
  }
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  // An offer found under the old host and key must not be installed under the new ones.
  offer_.reset();
  return {};
}

}  // namespace qv::shell::update
