#pragma once
// Signed application updates, the same in both hosts: a JSON manifest fetched over https names
// the newest version and, per machine, the new program file and its minisign signature. The
// file is streamed into a temporary file beside the program file, verified against the public
// key built into the program, and only then renamed over it.
//
// Manifest: {"version": "1.2.3", "notes": "...", "packages": {"linux-x86_64":
//            {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::core {
class EventSink;
}

namespace qv::shell::update {

struct Settings {
  // Scheme and host (and port) of the update server, without a trailing slash.
  std::string host;
  // Base64 of the two-line minisign public-key file.
  std::string public_key;
  // Set only through the test hooks: the host may then be plain http on a loopback address.
  bool loopback_http = false;
  std::uint64_t max_package_bytes = 512ull << 20;
  long connect_timeout_s = 15;
  long manifest_timeout_s = 30;
  // A download slower than one byte per this many seconds is given up.
  long stall_timeout_s = 60;
  // A program file that a package installed (any under /usr, or one dpkg knows) is never
  // replaced. dpkg's database folder (its --admindir); empty: dpkg's own.
  std::string package_database;
};

// The settings the program was built with.
Settings built_in_settings();

// "linux-" + the machine name, e.g. "linux-x86_64".
std::string package_key();

// Semantic version order: <0, 0, >0; nullopt when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Offer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// The offer the manifest makes over `running`, or nullopt (also for every failure, each of
// which writes one line on standard error).
std::optional<Offer> check(const Settings& s, std::string_view running, std::string_view machine = package_key());

// Checks `data` against a minisign signature file's text and the Base64 public-key file.
core::Result<void> verify(std::string_view data, std::string_view signature_file,
                                        std::string_view public_key_b64);

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// Downloads, verifies and installs `offer` over `program_path`. On failure the program file is
// untouched and no temporary file remains. A program file that a package installed is refused
// before anything is fetched or written.
core::Result<void> install(const Settings& s, const Offer& offer, const std::string& program_path,
                                         const Progress& progress);

// What a host calls: the check and the install, one at a time, with the progress as
// "update-progress" events ({"event": "Started" | "Progress" | "Finished", "data": {...}}).
class Service {
 public:
  Service(core::EventSink& sink, std::string running_version, std::string program_path);

  // {"version", "body"} or null.
  core::json check();
  // Blocks until installed or failed.
  core::Result<void> install();
  // Test hooks: another host and key. A plain-http host must be on a loopback address.
  core::Result<void> set_test_settings(const std::string& host, const std::string& public_key);

 private:
  core::EventSink& sink_;
  std::string running_;
  std::string program_;
  std::mutex mu_;
  Settings settings_;
  std::optional<Offer> offer_;
  std::mutex install_mu_;
};

}  // namespace qv::shell::update
