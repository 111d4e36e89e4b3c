// The URL opener and the process commands: families of built-ins that start-up adds.

#include <fmt/format.h>

#include <memory>

#include "shell/families/families.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

void launch_with_desktop(const std::string& url, std::function<void(Result<void>)> done) {
  // Asynchronous: finding and starting the default application must not
  // hold up the window.
  auto* pending = new std::function<void(Result<void>)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<void>)>> finish(static_cast<std::function<void(Result<void>)>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error) != FALSE) {
          (*finish)(Result<void>());
        } else {
          (*finish)(make_error(error != nullptr ? error->message : "unknown error"));
          if (error != nullptr) g_error_free(error);
        }
      },
      pending);
}

// A URI as it may go to another program: no spaces or control characters
// (which a URI never holds raw) and well-formed by GLib's parser. Its escapes
// are checked as escapes and not decoded: the receiving program gets the text
// as it is, so an escaped byte such as "%00" is as harmless as any other.
bool well_formed_uri(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_ENCODED, nullptr) != FALSE;
}

const json* member(const WindowCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

BuiltinFamily opener_family(UrlLauncher launcher) {
  if (!launcher) launcher = launch_with_desktop;
  auto open_url = [launcher](WindowCall& call) {
    const json* url = member(call, "url");
    if (url == nullptr || !url->is_string()) {
      call.answer.fail(fmt::format("invalid args `url` for command `{}`: expected a string", call.name));
      return;
    }
    const std::string text = url->get<std::string>();
    // Choosing the program is not part of what the window was granted.
    if (const json* with = member(call, "with"); with != nullptr && !with->is_null()) {
      call.answer.fail(fmt::format("{}: opening with a chosen program is not allowed", call.name));
      return;
    }
    if (!call.shell.embedded().permissions.url_allowed(text) || !well_formed_uri(text)) {
      call.answer.fail(fmt::format("{}: the URL {} is not allowed by the opener's scope", call.name, text));
      return;
    }
    launcher(text, [answer = call.answer, text](Result<void> outcome) {
      if (outcome) {
        answer.ok_null();
      } else {
        answer.fail(fmt::format("Failed to open {}: {}", text, outcome.error()));
      }
    });
  };
  return BuiltinFamily{"opener",
                       {{"opener:open_url", open_url}, {"opener:reveal_item_in_dir", reveal_item_in_dir_handler(launcher)}}};
}

BuiltinFamily process_family() {
  // The window holds both commands, but their scope names no program: every
  // request is refused, so a page can start nothing on this machine.
  auto refuse = [](WindowCall& call) {
    const json* program = member(call, "program");
    if (program != nullptr && program->is_string()) {
      call.answer.fail(fmt::format("{}: program {} is not allowed: no program is in scope", call.name,
                                    program->get<std::string>()));
    } else {
      call.answer.fail(fmt::format("{}: no program is allowed", call.name));
    }
  };
  return BuiltinFamily{"process", {{"process:run", refuse}, {"process:spawn", refuse}}};
}

}  // namespace zelka::shell
