// The "opener" family: "opener:open_url" opens a URL within the permission
// set's URL scope in the desktop's default application; and
// "opener:reveal_item_in_dir" shows a file in the desktop's file manager,
// asked over its D-Bus interface (where no file manager answers there, the
// folder that holds the file opens in the default application).

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

#include "assets/glib_ptr.h"
#include "shell/families/app_data_path.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/families/path_text.h"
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
        std::unique_ptr<std::function<void(Result<void>)>> finish(
            static_cast<std::function<void(Result<void>)>*>(data));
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

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

std::string file_uri(const std::string& path) {
  glib::CharsPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

struct Reveal {
  std::string path;
  ipc::Answerer answer;
  UrlLauncher open_folder;

  void open_containing_folder() const {
    const std::string folder = file_uri(path_text::dirname(path));
    if (folder.empty()) return answer.fail(fmt::format("Failed to reveal {}: no folder to open", path));
    open_folder(folder, [answer = answer, p = path](Result<void> outcome) {
      if (outcome) return answer.ok_null();
      answer.fail(fmt::format("Failed to reveal {}: {}", p, outcome.error()));
    });
  }
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  glib::ErrorPtr error(raw);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return reveal->answer.ok_null();
  }
  reveal->open_containing_folder();
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* reveal = static_cast<Reveal*>(data);
  GError* raw = nullptr;
  glib::ObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
  glib::ErrorPtr error(raw);
  if (!bus) {
    reveal->open_containing_folder();
    delete reveal;
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(reveal->path).c_str());
  g_dbus_connection_call(bus.get(), kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_shown,
                         reveal);
}

// "opener:reveal_item_in_dir"; `open_folder` opens the file's folder where no
// file manager shows the file itself.
BuiltinHandler reveal_item_in_dir_handler(UrlLauncher open_folder) {
  return [open_folder](WindowCall& call) {
    // What a page may show is what it may read: the application's data directory.
    auto path = path_in_app_data(call, "a page may reveal only files there");
    if (!path) return call.answer.fail(path.error());
    // The bus is reached without blocking: the window must not wait on it.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal{*path, call.answer, open_folder});
  };
}

}  // namespace

BuiltinFamily opener_family(UrlLauncher launcher) {
  if (!launcher) launcher = launch_with_desktop;
  auto open_url = [launcher](WindowCall& call) {
    const json* url = arg_member(call.args, "url");
    if (url == nullptr || !url->is_string()) {
      call.answer.fail(fmt::format("invalid args `url` for command `{}`: expected a string", call.name));
      return;
    }
    const std::string text = url->get<std::string>();
    // Choosing the program is not part of what the window was granted.
    if (arg_member(call.args, "with") != nullptr) {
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
  return BuiltinFamily{
      "opener", {{"opener:open_url", open_url}, {"opener:reveal_item_in_dir", reveal_item_in_dir_handler(launcher)}}};
}

}  // namespace zelka::shell
