/*
 * Gathers the parts embedded in the executable at start: the bundle's configuration and
 * permissions, the asset store, and the window icon decoded from favicon.png. Every configured
 * start page and index.html must be in the store. The first missing part or failed decode ends the
 * load with its error.
 */
#include "shell/embedded_parts.h"

#include <fmt/format.h>

#include "assets/serving.h"

namespace zelka::shell {

namespace {
constexpr const char* kIconKey = "favicon.png";
}

Result<WindowIcon> decode_icon(const void* data, std::size_t size) {
  auto icon = decode_image(static_cast<const std::uint8_t*>(data), size);
  // The decoder's error gets the window-icon prefix, so the cause is clear when start fails.
  if (!icon) return make_error(fmt::format("the window icon cannot be decoded: {}", icon.error()));
  return icon;
}

Result<EmbeddedParts> load_embedded_parts(assets::AssetStore assets) {
  ZELKA_TRY(auto bundle, bundle::load_embedded_bundle());

  for (const bundle::WindowSettings& window : bundle.config.windows) {
    if (!assets.contains(window.url)) {
      return make_error(
          fmt::format("the start page {} of window {} is not in the asset store", window.url, window.label));
    }
  }
  if (!assets.contains(std::string(assets::kIndexKey))) return make_error("the asset store holds no index.html");

  glib::BytesPtr icon_bytes = assets.bytes(kIconKey);
  if (!icon_bytes) return make_error("the asset store holds no favicon.png for the window icon");
  gsize size = 0;
  const void* data = g_bytes_get_data(icon_bytes.get(), &size);
  ZELKA_TRY(auto icon, decode_icon(data, size));

  return EmbeddedParts{std::move(bundle.config), std::move(bundle.permissions), std::move(assets), std::move(icon)};
}

}  // namespace zelka::shell
