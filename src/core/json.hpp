#pragma once
// JSON helpers shared by every module: strict parsing that remembers duplicate keys, the
// descriptions used in "invalid args" texts, typed value checks, record readers and writers.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace qv::core {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON text. When an object holds a key twice, the last value is kept (as most readers
// do) and a marker member is added so that record readers can refuse the duplicate. Nesting
// deeper than kMaxJsonDepth is refused with an "invalid type: " text. On failure `failed_key`,
// when given, receives the member of the top-level object being read (empty when none).
std::expected<json, std::string> parse_json(std::string_view text, std::string* failed_key = nullptr);

// True for the marker members that parse_json adds; they never reach a command body.
bool is_duplicate_marker(std::string_view key);
bool has_duplicate_key(const json& object, std::string_view key);

// How a value of the wrong type is described: `integer \`-1\``, `string "x"`, `null`, ...
std::string describe_value(const json& v);
// "invalid type: <what>, expected <expected>"
std::string invalid_type(const json& v, std::string_view expected);
// "invalid value: <what>, expected <expected>"
std::string invalid_value(const json& v, std::string_view expected);

// Typed checks. Each returns the value or the reader's mismatch text.
std::expected<std::string, std::string> read_string(const json& v);
std::expected<bool, std::string> read_bool(const json& v);
std::expected<std::uint32_t, std::string> read_u32(const json& v);
std::expected<std::uint64_t, std::string> read_u64(const json& v);
std::expected<double, std::string> read_f64(const json& v);
std::expected<std::vector<std::string>, std::string> read_string_list(const json& v);

// A field of a record read from JSON: a name and a check of its value. `optional` fields may
// be missing or null.
struct FieldSpec {
  std::string_view name;
  std::function<std::optional<std::string>(const json&)> check;
  bool optional = false;
};

// Reads a record in either of its JSON forms (an object by key, or an array in field order)
// and returns its field values in field order (null for a missing optional field).
std::expected<std::vector<json>, std::string> read_record(const json& v, std::string_view struct_name,
                                                          std::span<const FieldSpec> fields);

// Field checks for FieldSpec.
std::optional<std::string> check_string(const json& v);
std::optional<std::string> check_bool(const json& v);
std::optional<std::string> check_u32(const json& v);
std::optional<std::string> check_u64(const json& v);
std::optional<std::string> check_f64(const json& v);
std::optional<std::string> check_string_list(const json& v);

// Compact JSON text that never throws: invalid UTF-8 becomes U+FFFD, non-finite numbers null.
std::string dump_compact(const json& v);
std::string dump_compact(const ojson& v);
std::string dump_pretty(const ojson& v, int indent = 2);

// Appends `s` as a JSON string literal (quotes included); invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);


}  // namespace qv::core
