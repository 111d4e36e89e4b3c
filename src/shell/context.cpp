/*
 * Builds the application context at start. It loads the embedded bundle, then checks that every
 * configured window's start page and index.html are in the asset store. Last, it decodes
 * favicon.png into the window icon. Each step returns its error at once, so a context exists only
 * when all of them passed. Decoding goes through a GdkPixbuf loader, and the pixels are copied
 * into a tightly packed RGBA buffer.
 */
#include "shell/context.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/assets/serving.h"

namespace zelka::shell {

namespace {
constexpr const char* kIconKey = "favicon.png";
}

Result<WindowIcon> decode_icon(const void* data, std::size_t size) {
  glib::ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), static_cast<const guchar*>(data), size, &raw) != FALSE;
  // When the write has already failed, its error is in raw, so close gets no error slot that would
  // have to be filled a second time.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr) != FALSE;
  glib::ErrorPtr error(raw);
  if (!written || !closed) {
    return make_error(fmt::format("the window icon cannot be decoded: {}", error ? error->message : "unknown format"));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return make_error("the window icon cannot be decoded: no image");
  // Normalise to RGBA so the window gets the pixels in one known layout.
  glib::ObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  // A pixbuf with 16-bit samples would not fit the four-bytes-per-pixel copy below.
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
    return make_error("the window icon cannot be decoded: unsupported pixel format");
  }
  WindowIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba.get());
  icon.height = gdk_pixbuf_get_height(rgba.get());
  const auto row_bytes = static_cast<std::size_t>(icon.width) * 4;
  // Pixbuf rows may carry padding: a 3-pixel-wide icon has 12 bytes of pixels per row, but its
  // stride may be larger. Each row is therefore copied on its own, leaving the padding behind.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.resize(row_bytes * static_cast<std::size_t>(icon.height));
  for (std::size_t row = 0; row < static_cast<std::size_t>(icon.height); ++row) {
    std::memcpy(icon.rgba.data() + row * row_bytes, pixels + row * stride, row_bytes);
  }
  return icon;
}

Result<AppContext> build_context(assets::AssetStore assets) {
  auto bundle = bundle::load_embedded_bundle();
  if (!bundle) return std::move(bundle).take_error();

  for (const bundle::WindowSettings& window : bundle->config.windows) {
    if (!assets.contains(window.url)) {
      return make_error(fmt::format("the start page {} of window {} is not in the asset store", window.url, window.label));
    }
  }
  if (!assets.contains(std::string(assets::kIndexKey))) return make_error("the asset store holds no index.html");

  glib::BytesPtr icon_bytes = assets.bytes(kIconKey);
  if (!icon_bytes) return make_error("the asset store holds no favicon.png for the window icon");
  gsize size = 0;
  const void* data = g_bytes_get_data(icon_bytes.get(), &size);
  auto icon = decode_icon(data, size);
  if (!icon) return std::move(icon).take_error();

  return AppContext{std::move(bundle->config), std::move(bundle->permissions), std::move(assets), std::move(*icon)};
}

}  // namespace zelka::shell
