/*
 * Converts FileEntry records to JSON and back. Single entries can go through a DOM, while lists
 * are appended straight to text, in parallel once they exceed one piece. Reading goes the other
 * way through read_record, which checks each field before it is converted, and the first entry
 * that fails ends the whole list with its error.
 */
#include "core/file_entry.hpp"

#include "core/error.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace qv::core {

ojson to_json(const FileEntry& e) {
  ojson j = ojson::object();
  j["name"] = to_valid_utf8(e.name);
  j["path"] = to_valid_utf8(e.path);
  j["is_dir"] = e.is_dir;
  j["size"] = e.size;
  j["modified"] = e.modified;
  j["kind"] = e.kind;
  return j;
}

namespace {
void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and ec needs
  // no test.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}
}  // namespace

// A member added to FileEntry has to be added here, in to_json and in read_file_entry alike, or
// one of the forms loses it.
void append_json(std::string& out, const FileEntry& e) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += ",\"path\":";
  append_json_string(out, e.path);
  out += e.is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
  append_u64(out, e.size);
  out += ",\"modified\":";
  append_u64(out, e.modified);
  out += ",\"kind\":";
  append_json_string(out, e.kind);
  out += '}';
}

std::string entries_to_json(const std::vector<FileEntry>& entries) {
  // A long list is written in pieces on every core and joined in order.
  constexpr std::size_t kPiece = 4096;
  // Rounds up: 4096 entries make one piece and 4097 make two.
  const std::size_t pieces = (entries.size() + kPiece - 1) / kPiece;
  auto write = [&](std::string& out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // The test uses the index in the whole list, so a later piece starts with its own comma and
      // the pieces join without separators.
      if (i > 0) out += ',';
      append_json(out, entries[i]);
    }
  };
  std::string out;
  if (pieces <= 1) {
    out.reserve(entries.size() * 128 + 2);
    out += '[';
    write(out, 0, entries.size());
    out += ']';
    return out;
  }
  std::vector<std::string> parts(pieces);
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    parts[p].reserve(kPiece * 160);
    write(parts[p], p * kPiece, std::min(entries.size(), (p + 1) * kPiece));
  });
  // Offsets start at 1 to leave room for the bracket. Parts of 10 and 20 bytes give 1, 11 and 31,
  // so the text is 32 bytes long with the closing bracket at 31.
  std::vector<std::size_t> at(pieces + 1, 1);
  for (std::size_t p = 0; p < pieces; ++p) at[p + 1] = at[p] + parts[p].size();
  // Joined on every core as well: the reply's fresh pages are touched where they are filled.
  out.resize_and_overwrite(at[pieces] + 1, [&](char* buf, std::size_t n) {
    buf[0] = '[';
    tbb::parallel_for(std::size_t{0}, pieces,
                      [&](std::size_t p) { std::memcpy(buf + at[p], parts[p].data(), parts[p].size()); });
    buf[n - 1] = ']';
    return n;
  });
  return out;
}

std::expected<FileEntry, std::string> read_file_entry(const json& v) {
  static const std::array<FieldSpec, 6> fields{{
      {"name", check_string},
      {"path", check_string},
      {"is_dir", check_bool},
      {"size", check_u64},
      {"modified", check_u64},
      {"kind", check_string},
  }};
  const auto f = QV_TRY(read_record(v, "struct FileEntry", fields));
  return FileEntry{f[0].get<std::string>(), f[1].get<std::string>(), f[2].get<bool>(),
                   f[3].get<std::uint64_t>(), f[4].get<std::uint64_t>(), f[5].get<std::string>()};
}

std::expected<std::vector<FileEntry>, std::string> read_file_entries(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<FileEntry> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    out.push_back(QV_TRY(read_file_entry(item)));
  }
  return out;
}

std::uint64_t unix_seconds_or_zero(std::int64_t tv_sec) { return tv_sec > 0 ? static_cast<std::uint64_t>(tv_sec) : 0; }

}  // namespace qv::core
