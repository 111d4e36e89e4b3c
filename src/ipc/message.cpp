/*
 * Turns one message text into a Message. It refuses NUL bytes and too-deep nesting before parsing,
 * then parses without exceptions. The result holds either cmd and args or the error text the
 * caller answers with. The checks run in order, so a message gets the first refusal that applies.
 */
#include "ipc/message.h"

#include <fmt/format.h>

#include "store/json_text.h"

namespace zelka::ipc {

Message Message::parse(std::string_view text) {
  Message m;
  // JSON text never holds a NUL byte, and the parser would take one for the
  // end of the input: "{...}\0garbage" would pass as its first part.
  if (text.find('\0') != std::string_view::npos) {
    m.error = "invalid IPC message: not valid JSON";
    return m;
  }
  // Depth is measured on the raw text before parsing, so a value nested deeper than
  // kMaxMessageDepth is never built.
  if (const std::size_t depth = json_text::nesting_depth(text); depth > kMaxMessageDepth) {
    m.error = fmt::format(
        "invalid IPC message: arrays and objects nested {} deep; a message may nest them at most {} "
        "deep",
        depth, kMaxMessageDepth);
    return m;
  }
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    m.error = "invalid IPC message: not valid JSON";
  } else if (!doc.is_object()) {
    m.error = "invalid IPC message: expected an object with \"cmd\" and \"args\"";
  } else if (auto cmd = doc.find("cmd"); cmd == doc.end() || !cmd->is_string()) {
    m.error = "invalid IPC message: \"cmd\" must name a command";
  } else {
    m.cmd = cmd->get<std::string>();
    auto args = doc.find("args");
    // An array, string or number as "args" falls through to the error branch, leaving m.cmd
    // already set but m.error non-empty.
    if (args == doc.end() || args->is_null()) {
      m.args = nlohmann::json::object();
    } else if (args->is_object()) {
      m.args = std::move(*args);
    } else {
      m.error = "invalid IPC message: \"args\" must be an object";
    }
  }
  return m;
}

// A ":" anywhere makes a name built-in, including ":x" and "x:"; the permission set holds the
// stricter form.
bool is_builtin_name(std::string_view name) { return name.find(':') != std::string_view::npos; }

std::string unknown_command_text(std::string_view name) { return fmt::format("unknown command {}", name); }

}  // namespace zelka::ipc
