/*
 * Loads the bundle compiled into the executable as a GResource. The configuration and the main
 * permission set are read out as text and then parsed into a Bundle. Registration runs once per
 * process, and the first failing step's error is what the caller gets back.
 */
#include <fmt/format.h>

#include <mutex>

#include "assets/glib_ptr.h"
#include "bundle/bundle.h"

extern "C" {
GResource* zelka_bundle_get_resource(void);
void zelka_bundle_register_resource(void);
}

namespace zelka::bundle {

namespace {

constexpr const char* kConfigPath = "/zelka/bundle/app.json";
constexpr const char* kPermissionsPath = "/zelka/bundle/permissions/main.json";

Result<std::string> read_resource(GResource* resource, const char* path) {
  GError* raw = nullptr;
  // The lookup returns owned bytes and may set an error; both are wrapped at once so they are
  // freed on every return path.
  glib::BytesPtr bytes(g_resource_lookup_data(resource, path, G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  glib::ErrorPtr error(raw);
  if (!bytes) return make_error(fmt::format("bundle file {} is missing: {}", path, error ? error->message : "unknown"));
  gsize size = 0;
  // The size comes from the bytes, so the string is built with an explicit length instead of
  // stopping at a terminator.
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

}  // namespace

Result<Bundle> load_embedded_bundle() {
  static std::once_flag registered;
  // call_once registers a single time, even when several threads load at once.
  std::call_once(registered, [] { zelka_bundle_register_resource(); });
  GResource* resource = zelka_bundle_get_resource();
  if (resource == nullptr) return make_error("the embedded bundle is missing");

  ZELKA_TRY(auto config_text, read_resource(resource, kConfigPath));
  ZELKA_TRY(auto permissions_text, read_resource(resource, kPermissionsPath));

  ZELKA_TRY(auto config, AppConfig::parse(config_text));
  ZELKA_TRY(auto permissions, ipc::PermissionSet::parse(permissions_text));
  return Bundle{std::move(config), std::move(permissions)};
}

}  // namespace zelka::bundle
