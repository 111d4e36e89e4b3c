#pragma once
// The message a page sends: {"cmd": name, "args": object} as JSON text, read
// the same way whichever host carried it, so every host refuses the same
// messages with the same words.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelka::ipc {

struct Message {
  std::string cmd;
  nlohmann::json args;  // always an object once parsed; absent or null "args" give {}
  std::string error;    // non-empty: the message is not a call, and this is the answer

  static Message parse(std::string_view text);
};

// The deepest nesting of arrays and objects a message may have. Every reader
// of a message after its parsing (copying the arguments to the main thread,
// writing an event's payload back out) walks the value recursively, so a
// message nested deeper is refused before anything walks it.
inline constexpr std::size_t kMaxMessageDepth = 128;

// The answer for a message that is not text at all (the window's script
// message handler can be given any JavaScript value).
inline constexpr std::string_view kNotTextError = "invalid IPC message: expected the call as JSON text";

// Built-in commands are named "family:command"; the program's own commands
// never hold a ":".
bool is_builtin_name(std::string_view name);

// The answer for a name that neither a host nor the program handles.
std::string unknown_command_text(std::string_view name);

}  // namespace zelka::ipc
