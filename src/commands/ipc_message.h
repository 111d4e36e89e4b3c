#pragma once
// The message a page sends over the IPC bridge: {"cmd": name, "args": object}
// as JSON text. Read the same way by every host (the window's script message
// handler, the loopback dev bridge), so both refuse the same messages with
// the same words.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelka {

struct IpcMessage {
  std::string cmd;
  nlohmann::json args;  // always an object once parsed; absent or null "args" give {}
  std::string error;    // non-empty: the message is not a call, and this is the answer

  static IpcMessage parse(std::string_view text);
};

// Built-in commands of the shell are named "family:command"; the program's own
// commands never hold a ":".
bool is_builtin_name(std::string_view name);

// The answer for a name that neither the shell nor the program handles.
std::string unknown_command_text(std::string_view name);

}  // namespace zelka
