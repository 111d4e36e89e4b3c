// The "app" family: what the page may read of the application (its name,
// version and identifier from the embedded configuration, the shell's version)
// and its listeners for application events.

#include "shell/app_events.h"
#include "shell/families/families.h"
#include "shell/families/json_answers.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

// The shell's own version, reported to pages that ask.
constexpr std::string_view kShellVersion = "0.1.0";

void app_name(WindowCall& call) { ok(call, call.shell.embedded().config.product_name); }
void app_version(WindowCall& call) { ok(call, call.shell.embedded().config.version.text()); }
void app_identifier(WindowCall& call) { ok(call, call.shell.embedded().config.identifier); }
void app_shell_version(WindowCall& call) { ok(call, kShellVersion); }
// The program runs unpackaged: there is no packaging type to report.
void app_bundle_type(WindowCall& call) { call.answer.ok_null(); }
// The application has exactly one window and never opens another.
void app_supports_multiple_windows(WindowCall& call) { ok(call, false); }

}  // namespace

BuiltinFamily app_family() {
  return BuiltinFamily{"app",
                       {{"app:name", app_name},
                        {"app:version", app_version},
                        {"app:identifier", app_identifier},
                        {"app:shell_version", app_shell_version},
                        {"app:bundle_type", app_bundle_type},
                        {"app:supports_multiple_windows", app_supports_multiple_windows},
                        {"app:register_listener", app_register_listener},
                        {"app:remove_listener", app_remove_listener}}};
}

}  // namespace zelka::shell
