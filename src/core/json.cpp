/*
 * Parses JSON text into a DOM that remembers repeated object keys, reads typed values out of it
 * with worded errors, and writes JSON text. parse_json drives a SAX builder that keeps a stack of
 * open containers and adds a marker member for each repeated key. read_record skips those markers
 * when it walks an object and consults them to refuse a duplicate of a field it knows. The check
 * functions wrap the read functions, so both report a wrong value in the same words.
 */
#include "core/json.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"

#include <cmath>
#include <fmt/format.h>
#include <unordered_set>

namespace qv::core {

namespace {

constexpr std::string_view kDupPrefix{"\x00dup\x00", 5};

// SAX handler that builds a json value like nlohmann's own DOM parser, plus duplicate markers.
class DupAwareBuilder {
 public:
  explicit DupAwareBuilder(json& root) : root_(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t& b) { return put(json(std::move(b))); }

  bool start_object(std::size_t) {
    if (too_deep("map")) return false;
    json* obj = place(json::object());
    stack_.push_back(Frame{obj, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    // For {"a":1,"a":2} the second "a" fails to insert, so a marker member is added. The later
    // value then overwrites the first in place(), which leaves "a" as 2 beside the marker.
    if (!f.seen.insert(k).second) {
      (*f.value)[std::string(kDupPrefix) + k] = true;
    }
    f.pending_key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep("sequence")) return false;
    json* arr = place(json::array());
    stack_.push_back(Frame{arr, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }
  // The member of the top-level object being read when parsing stopped; empty otherwise.
  std::string top_key() const {
    // The front frame is the outermost container, so a failure inside {"a":{"b":[1,}} gives "a"
    // and not "b". Frames are not popped on failure, which is why the key is still there to read.
    return !stack_.empty() && stack_.front().value->is_object() ? stack_.front().pending_key : std::string();
  }

 private:
  // Every later step over the value (copies, comparisons, checks) recurses once per level, so
  // a deep document is refused while it is read, before anything is built from it.
  bool too_deep(const char* what) {
    // The stack holds the containers already open, so the one about to start is refused once
    // kMaxJsonDepth are open. Scalars open no frame and do not count.
    if (stack_.size() < kMaxJsonDepth) return false;
    error_ = fmt::format("invalid type: {} nested deeper than {} levels, expected at most {} levels", what,
                         kMaxJsonDepth, kMaxJsonDepth);
    return true;
  }

  struct Frame {
    // Points into the parent container or at the root. It stays valid because a parent gains no
    // element or member while a child is open, so its storage cannot move under the pointer.
    json* value;
    std::string pending_key;
    std::unordered_set<std::string> seen;
  };

  // Stores a value where the parser stands and returns its final address, which a new container
  // needs for its frame. With no open frame it becomes the root, in an array it is appended, and
  // in an object it goes under the key last read.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  json& root_;
  std::vector<Frame> stack_;
  std::string error_;
};

std::string format_float(double d) {
  // Whole numbers below 1e16 keep one decimal, so 3.0 reads "3.0" in a message and cannot be taken
  // for the integer 3. Larger values, fractions, infinities and NaN use the default form.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::expected<json, std::string> parse_json(std::string_view text, std::string* failed_key) {
  json root;
  DupAwareBuilder builder(root);
  // The last argument makes the parser demand the end of the text after the value, so "1 2" fails.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) {
    // Written only on failure; after a success the caller's string keeps what it held.
    if (failed_key != nullptr) *failed_key = builder.top_key();
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return root;
}

// Markers are ordinary members of a parsed object, so code that iterates over one has to skip them
// with this test.
bool is_duplicate_marker(std::string_view key) { return key.starts_with(kDupPrefix); }

bool has_duplicate_key(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  return object.contains(std::string(kDupPrefix) + std::string(key));
}

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case json::value_t::string: return "string " + dump_compact(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(v), expected);
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  // This test has to come first, because is_number_integer() is true for unsigned values as well.
  // So 5 is returned, -1 is an invalid value, and 5.0 or "5" is an invalid type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // Only negative values are stored as signed integers.
    return std::unexpected(invalid_value(v, "u64"));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // 4294967295 still fits; 4294967296 is refused, where the cast alone would turn it into 0.
    if (n > 0xFFFFFFFFull) return std::unexpected(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, "u32"));
  return std::unexpected(invalid_type(v, "u32"));
}

std::expected<double, std::string> read_f64(const json& v) {
  // Integers are accepted too and converted; beyond 2^53 they may be rounded.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<std::vector<std::string>, std::string> read_string_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    out.push_back(QV_TRY(read_string(e)));
  }
  return out;
}

namespace {
template <class R>
std::optional<std::string> err_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}
}  // namespace

std::optional<std::string> check_string(const json& v) { return err_of(read_string(v)); }
std::optional<std::string> check_bool(const json& v) { return err_of(read_bool(v)); }
std::optional<std::string> check_u32(const json& v) { return err_of(read_u32(v)); }
std::optional<std::string> check_u64(const json& v) { return err_of(read_u64(v)); }
std::optional<std::string> check_f64(const json& v) { return err_of(read_f64(v)); }
std::optional<std::string> check_string_list(const json& v) { return err_of(read_string_list(v)); }

// Returns the values in the order of fields, whatever the order in the input, so callers index the
// result by position. An object is matched by name and an array by position. An optional field
// that is left out or null comes back as null, so the two cases look the same to the caller.
std::expected<std::vector<json>, std::string> read_record(const json& v, std::string_view struct_name,
                                                          std::span<const FieldSpec> fields) {
  std::vector<json> out(fields.size());
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (is_duplicate_marker(key)) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        // Tested after the name has matched, so a repeated key that belongs to no field is ignored
        // like other unknown keys.
        if (has_duplicate_key(v, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
        const json& value = it.value();
        // Null bypasses the check for optional fields only; for a required one the check decides.
        if (!(fields[i].optional && value.is_null())) {
          if (auto e = fields[i].check(value)) return std::unexpected(*e);
        }
        out[i] = value;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Runs after the walk, so a wrong or duplicate value is reported before a missing field.
      if (!seen[i] && !fields[i].optional) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = fields.size();
    if (v.size() < n) {
      // Trailing optional fields may be left out of the array form.
      std::size_t required = n;
      while (required > 0 && fields[required - 1].optional) --required;
      // With three fields of which the last is optional, required is 2: one element is refused,
      // and two are accepted with the third slot left null.
      if (v.size() < required)
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v.size(), struct_name, n));
    }
    if (v.size() > n) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
      const json& value = v[i];
      if (!(fields[i].optional && value.is_null())) {
        if (auto e = fields[i].check(value)) return std::unexpected(*e);
      }
      out[i] = value;
    }
    return out;
  }
  return std::unexpected(invalid_type(v, struct_name));
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw. An
// indent of -1 keeps the text on one line.
std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_compact(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump_pretty(const ojson& v, int indent) { return v.dump(indent, ' ', false, ojson::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // The loop header has no step because a non-ASCII sequence advances by the count copy_utf8_seq
  // returns, and other bytes by one.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += copy_utf8_seq(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace qv::core
