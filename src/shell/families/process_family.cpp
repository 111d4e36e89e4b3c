// The "process" family: granted to the window, but no program is in scope.

#include <fmt/format.h>

#include "shell/families/args.h"
#include "shell/families/families.h"

namespace zelka::shell {

using nlohmann::json;

BuiltinFamily process_family() {
  // The window holds both commands, but their scope names no program: every
  // request is refused, so a page can start nothing on this machine.
  auto refuse = [](WindowCall& call) {
    const json* program = arg_member(call.args, "program");
    if (program != nullptr && program->is_string()) {
      call.answer.fail(
          fmt::format("{}: program {} is not allowed: no program is in scope", call.name, program->get<std::string>()));
    } else {
      call.answer.fail(fmt::format("{}: no program is allowed", call.name));
    }
  };
  return BuiltinFamily{"process", {{"process:run", refuse}, {"process:spawn", refuse}}};
}

}  // namespace zelka::shell
