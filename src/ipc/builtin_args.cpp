/*
 * Reads and checks the arguments of built-in commands from a JSON args value. Each reader returns
 * either the value or an error text that names the key and the command. The event reader builds on
 * the text reader, adding a byte limit and a character check. The listener id reader accepts only
 * unsigned integers that fit in 32 bits.
 */
#include "ipc/builtin_args.h"

#include <fmt/format.h>

#include <limits>

namespace zelka::ipc {

bool valid_event_name(std::string_view name) {
  // Bytes are checked one by one, so any byte of 0x80 or above fails, and with it every non-ASCII
  // name.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> builtin_text_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  // A key present with a null value counts as missing and gets the same error as an absent key.
  if (v == nullptr || v->is_null()) {
    return make_error(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                  command, command, key));
  }
  if (!v->is_string())
    return make_error(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return v->get<std::string>();
}

Result<std::string> builtin_event_arg(const nlohmann::json& args, std::string_view command) {
  auto event = builtin_text_arg(args, "event", command);
  if (!event) return event;
  // The limit is in bytes and is checked before the characters, so an over-long name gets the
  // length error even when its characters are also invalid.
  if (event->size() > kMaxEventName) {
    return make_error(fmt::format("invalid args `event` for command `{}`: an event name may be at most {} bytes long",
                                  command, kMaxEventName));
  }
  if (!valid_event_name(*event)) {
    return make_error(fmt::format(
        "invalid args `event` for command `{}`: event names hold only letters, digits, \"-\", \"/\", \":\" and \"_\"",
        command));
  }
  return event;
}

Result<std::uint32_t> builtin_listener_id_arg(const nlohmann::json& args, std::string_view command) {
  // find is called only on an object; for anything else, end() exists only so that the condition
  // below refuses it.
  auto it = args.is_object() ? args.find("id") : args.end();
  // Negative and floating-point numbers are not unsigned, so -1 and 1.0 are refused; 4294967296
  // passes the type test but fails the range check.
  if (!args.is_object() || it == args.end() || !it->is_number_unsigned() ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return make_error(fmt::format("invalid args `id` for command `{}`: expected a listener id", command));
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::string unsupported_text(std::string_view command) {
  return fmt::format("command {} is not supported by this application", command);
}

}  // namespace zelka::ipc
