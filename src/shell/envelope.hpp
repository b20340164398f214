#pragma once
// The one reply and event format between the native side and the page, for both hosts.
#include <string>
#include <string_view>

namespace qv::shell {

// {"ok":true,"value":<json_value>} or {"ok":false,"error":"<text>"}. `json_value` is complete
// JSON text (a command reply); `text` is any text and is written as a JSON string.
std::string reply_envelope(bool ok, std::string_view value_or_error);

// The successful envelope is these two around the value ("null" for an empty one), so that a
// host can send a large value without copying it.
inline constexpr std::string_view kReplyOkHead = "{\"ok\":true,\"value\":";
inline constexpr std::string_view kReplyOkTail = "}";

// {"event":"<name>","payload":<payload_json>}; the name is written as a JSON string.
std::string event_message(std::string_view name, std::string_view payload_json);

}  // namespace qv::shell
