#pragma once
// An image as the shell keeps it (the window icon, and the images pages
// make): straight 8-bit RGBA, rows from
// the top, no padding.

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace zelka::shell {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The largest image a page may make: no side over kMaxImageSide and no more
// than kMaxImagePixels pixels (64 MiB of RGBA).
inline constexpr int kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImagePixels = 16LL * 1024 * 1024;
// The most encoded bytes read for one image.
inline constexpr std::size_t kMaxEncodedImage = 16 * 1024 * 1024;

// The most pixels the images of one page may hold together (128 MiB of
// RGBA): each image within the limits above, and the resource count, would
// still let a page hold hundreds of gigabytes.
inline constexpr std::int64_t kMaxPagePixels = 2 * kMaxImagePixels;

// Whether an image of this size may be made; an error that names the size when not.
Result<void> image_size_allowed(std::int64_t width, std::int64_t height);
// Whether an image of this size may be made by a page whose images leave
// `pixels_left` of kMaxPagePixels.
Result<void> image_size_fits(std::int64_t width, std::int64_t height, std::int64_t pixels_left);

// Decodes PNG, JPEG, ICO or any format the pixbuf loaders know. An image whose
// header gives a size that does not fit (image_size_fits) is refused before
// its pixels are allocated. Callable from any thread.
Result<Image> decode_image(const std::uint8_t* data, std::size_t size, std::int64_t pixels_left = kMaxPagePixels);

}  // namespace zelka::shell
