#pragma once
// Reading the arguments of built-in commands, and the texts of their
// refusals, shared by the router's own built-ins and the hosts'.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zelka::ipc {

// Event names the page may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The text argument `key` of a built-in command; the error names the key, the
// command and the reason, in the same shape as the program's own commands.
Result<std::string> builtin_text_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

// The longest event name a page may use: subscriptions keep their names, so
// long names would let a page hold memory without bound.
inline constexpr std::size_t kMaxEventName = 256;

// The "event" argument of the event commands: a text that is a valid name of
// at most kMaxEventName bytes.
Result<std::string> builtin_event_arg(const nlohmann::json& args, std::string_view command);

// The "id" argument of "event:unlisten": a listener id as "event:listen" gave it.
Result<std::uint32_t> builtin_listener_id_arg(const nlohmann::json& args, std::string_view command);

// The answer for a command that the permission set grants but that this
// application has no use for.
std::string unsupported_text(std::string_view command);

}  // namespace zelka::ipc
