#pragma once
// The one entry from the IPC bridge into the program's own commands.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "types/app_handle.h"

namespace zelka {

// The settled outcome of one call: the value as JSON text, or the error text.
struct CommandAnswer {
  bool ok = false;
  std::string json_or_error;

  static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
  static CommandAnswer error(std::string text) { return {false, std::move(text)}; }
};

// Receives the answer exactly once, on a worker thread.
using CommandReply = std::function<void(CommandAnswer)>;

// When `name` is one of the program's commands (exact, case-sensitive match),
// starts one task for the call and returns true at once; the task answers
// through `reply`. Otherwise returns false and leaves `reply` untouched: the
// host answers names that no one handles.
bool invoke_command(const AppHandlePtr& app, std::string_view name, nlohmann::json args, CommandReply reply);

// {"ok":<value>} or {"err":"<text>"}: the envelope both hosts send back.
std::string answer_envelope(const CommandAnswer& answer);

}  // namespace zelka
