/*
 * Turns a page's RGBA image into a PNG file inside a folder of its own under the user's runtime
 * directory, so the tray item can find the icon by name through its icon theme path. write saves
 * each image under a new numbered name and only then removes the previous file, so the folder
 * holds at most the current icon. clear removes that file, and the destructor clears and then
 * removes the emptied folder.
 */
#include "shell/families/tray_icon_files.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <algorithm>

#include "assets/glib_ptr.h"

namespace zelka::shell {

namespace {

std::string file_of(const std::string& folder, const std::string& name) { return folder + "/" + name + ".png"; }

}  // namespace

// The runtime directory is created with mode 0700 when it is missing; g_mkdtemp_full replaces the
// trailing XXXXXX with unique characters, so every instance gets a fresh private folder.
Result<std::unique_ptr<TrayIconFiles>> TrayIconFiles::create() {
  const std::string base = g_get_user_runtime_dir();
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0) {
    return make_error(fmt::format("the folder {} for tray icon files cannot be made: {}", base, g_strerror(errno)));
  }
  glib::CharsPtr folder(g_build_filename(base.c_str(), "zelka-desktop-tray-XXXXXX", nullptr));
  if (g_mkdtemp_full(folder.get(), 0700) == nullptr) {
    return make_error(fmt::format("a folder for tray icon files cannot be made in {}: {}", base, g_strerror(errno)));
  }
  return std::unique_ptr<TrayIconFiles>(new TrayIconFiles(folder.get()));
}

TrayIconFiles::~TrayIconFiles() {
  clear();
  // The file goes first because g_rmdir removes only an empty folder.
  g_rmdir(folder_.c_str());
}

Result<std::string> TrayIconFiles::write(const Image& image) {
  ZELKA_TRY_VOID(image_size_allowed(image.width, image.height));
  // RGBA uses four bytes per pixel, so a 16 by 16 image needs exactly 1024 bytes; the products are
  // taken in size_t so that they do not overflow int.
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return make_error("the image's pixels do not match its size");
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  glib::ObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
  // The pixbuf keeps its own reference to the bytes, so this reference can be dropped.
  g_bytes_unref(bytes);
  if (image.width > kMaxSide || image.height > kMaxSide) {
    // The longer side is scaled down to kMaxSide and the ratio is kept: an image 2·kMaxSide wide
    // and kMaxSide tall becomes kMaxSide by kMaxSide/2; the floor of 1 keeps very thin images
    // valid.
    const double scale = static_cast<double>(kMaxSide) / std::max(image.width, image.height);
    const int width = std::max(1, static_cast<int>(image.width * scale));
    const int height = std::max(1, static_cast<int>(image.height * scale));
    pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
  }
  // The numbered name means a save never overwrites the current file, so a failed write leaves the
  // shown icon in place.
  const std::string name = fmt::format("icon-{}", next_++);
  const std::string path = file_of(folder_, name);
  GError* error = nullptr;
  if (gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr) == FALSE) {
    glib::ErrorPtr owned(error);
    // Removes any partial file that the failed save may have left.
    g_unlink(path.c_str());
    return make_error(fmt::format("the icon file cannot be written: {}", owned ? owned->message : "unknown error"));
  }
  // The previous file is removed only after the new one is on disk.
  clear();
  current_ = name;
  return name;
}

void TrayIconFiles::clear() {
  // Nothing is written yet, or the file was already cleared; calling clear twice is harmless.
  if (current_.empty()) return;
  g_unlink(file_of(folder_, current_).c_str());
  current_.clear();
}

}  // namespace zelka::shell
