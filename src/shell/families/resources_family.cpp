// "resources:close": the page lets go of something the shell holds for it.

#include "shell/families/families.h"
#include "shell/resources.h"

namespace zelka::shell {

BuiltinFamily resources_family() {
  auto close = [](WindowCall& call) {
    auto id = resource_id_arg(call.args, "rid", call.name);
    if (!id) return call.answer.fail(id.error());
    auto closed = call.shell.resources().close(call.page, *id);
    if (!closed) return call.answer.fail(closed.error());
    call.answer.ok_null();
  };
  return BuiltinFamily{"resources", {{"resources:close", close}}};
}

}  // namespace zelka::shell
