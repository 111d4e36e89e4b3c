// "opener:reveal_item_in_dir": shows a file in the desktop's file manager,
// asked over its D-Bus interface; where no file manager answers there, the
// folder that holds the file opens in the desktop's default application.

#include <fmt/format.h>
#include <gio/gio.h>

#include "assets/glib_ptr.h"
#include "shell/families/app_data_path.h"
#include "shell/families/families.h"
#include "shell/families/path_text.h"

namespace zelka::shell {

namespace {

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

}  // namespace

BuiltinHandler reveal_item_in_dir_handler(UrlLauncher open_folder) {
  return [open_folder](WindowCall& call) {
    // What a page may show is what it may read: the application's data directory.
    auto path = path_in_app_data(call, "a page may reveal only files there");
    if (!path) return call.answer.fail(path.error());
    // The bus is reached without blocking: the window must not wait on it.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal{*path, call.answer, open_folder});
  };
}

}  // namespace zelka::shell
