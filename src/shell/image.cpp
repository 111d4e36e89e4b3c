/*
 * Checks image sizes against the one-image and per-page limits, and decodes encoded bytes into
 * straight RGBA. decode_image runs a GdkPixbufLoader over the bytes in pieces. Its "size-prepared"
 * handler checks the size in the header with image_size_fits and stops the loader when the size
 * does not fit. After the loader is closed, a refusal outranks any loader error. The decoded
 * pixbuf is checked again and gets an alpha channel, and its rows are then copied without their
 * padding.
 */
#include "shell/image.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "assets/glib_ptr.h"

namespace zelka::shell {

Result<void> image_size_allowed(std::int64_t width, std::int64_t height) {
  // The sides are tested before the product, so the product is at most 16384 × 16384 and cannot
  // overflow. For example, 4096 × 4096 is exactly kMaxImagePixels and passes, while 16384 × 16384
  // is refused.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    return make_error(
        fmt::format("the image is {} x {} pixels; an image may have at most {} pixels on a side and {} "
                    "pixels in all",
                    width, height, kMaxImageSide, kMaxImagePixels));
  }
  return {};
}

Result<void> image_size_fits(std::int64_t width, std::int64_t height, std::int64_t pixels_left) {
  if (auto allowed = image_size_allowed(width, height); !allowed) return allowed;
  // pixels_left can be zero or negative once a page is full, so the message clamps it to 0. For
  // example, with 1,000,000 left, a 1000 × 1001 image is refused.
  if (width * height > pixels_left) {
    return make_error(
        fmt::format("the image is {} x {} pixels, more than the {} pixels left of the {} that a page's "
                    "images may hold in all: close some images first",
                    width, height, std::max<std::int64_t>(pixels_left, 0), kMaxPagePixels));
  }
  return {};
}

Result<Image> decode_image(const std::uint8_t* data, std::size_t size, std::int64_t pixels_left) {
  if (size == 0) return make_error("the bytes are empty: there is no image in them");
  glib::ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  struct Refusal {
    std::int64_t pixels_left;
    std::string text;
  } refusal{pixels_left, {}};
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // state it needs reaches it through `refusal`.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer d) {
                     auto* r = static_cast<Refusal*>(d);
                     auto allowed = image_size_fits(w, h, r->pixels_left);
                     if (allowed) return;
                     r->text = allowed.error();
                     // A size of nothing makes the loader give up before it
                     // allocates the pixels that the header asks for.
                     gdk_pixbuf_loader_set_size(l, 0, 0);
                   }),
                   &refusal);
  GError* error = nullptr;
  // Fed in pieces, so that a refused header stops the rest from being read.
  constexpr std::size_t kPiece = 64 * 1024;
  bool fed = true;
  // Stops at the end of the data, at the first failed write, or as soon as the size handler has
  // set a refusal.
  for (std::size_t at = 0; at < size && fed && refusal.text.empty(); at += kPiece) {
    fed = gdk_pixbuf_loader_write(loader.get(), data + at, std::min(kPiece, size - at), &error) != FALSE;
  }
  glib::ErrorPtr write_error(error);
  error = nullptr;
  // The loader is closed even after a failure, and its error is kept apart from the write error.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
  glib::ErrorPtr close_error(error);
  if (!refusal.text.empty()) return make_error(refusal.text);
  GdkPixbuf* pixbuf = closed && fed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr) {
    // The write error comes first and is preferred, and the close error is used only when there is
    // none.
    const GError* why = write_error ? write_error.get() : close_error.get();
    return make_error(fmt::format("the bytes are not an image that can be read{}{}", why != nullptr ? ": " : "",
                                  why != nullptr ? why->message : ""));
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // The pixbuf's own size is checked before image.rgba is sized from it.
  ZELKA_TRY_VOID(image_size_fits(width, height, pixels_left));
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    return make_error("the image has a pixel format that cannot be read");
  }
  // With FALSE, no colour becomes transparent. The result always has four channels, whether or not
  // the source had alpha.
  glib::ObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!with_alpha) return make_error("the image's pixels could not be converted");
  Image image{width, height, {}};
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // A row may hold padding past width × 4 bytes, so each row is copied from its stride offset, and
  // only width × 4 bytes are taken.
  const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  for (int y = 0; y < height; ++y) {
    std::copy_n(pixels + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(width) * 4,
                image.rgba.begin() + static_cast<std::ptrdiff_t>(y) * width * 4);
  }
  return image;
}

}  // namespace zelka::shell
