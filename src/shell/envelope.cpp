/*
 * Builds reply and event JSON by concatenation; values and payloads go in verbatim, so callers
 * must pass valid JSON.
 */
#include "shell/envelope.hpp"

#include "core/json.hpp"

namespace qv::shell {

std::string reply_envelope(bool ok, std::string_view value_or_error) {
  std::string out;
  if (ok) {
    // The head's 19 bytes plus the tail's one make 20.
    out.reserve(value_or_error.size() + 20);
    out += kReplyOkHead;
    // Without "null" an empty value would leave invalid JSON.
    out += value_or_error.empty() ? std::string_view("null") : value_or_error;
    out += kReplyOkTail;
    return out;
  }
  out += "{\"ok\":false,\"error\":";
  core::append_json_string(out, value_or_error);
  out += '}';
  return out;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  std::string out = "{\"event\":";
  core::append_json_string(out, name);
  out += ",\"payload\":";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

}  // namespace qv::shell
