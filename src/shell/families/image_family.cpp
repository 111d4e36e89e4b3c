// The images family: images made from encoded bytes, raw pixels or a file,
// kept as resources of the page, and read back as pixels and size.

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/image.h"
#include "shell/resources.h"
#include "util/paths.h"

namespace zelka::shell {

using nlohmann::json;

namespace {

void keep(WindowCall& call, Result<Image> image) {
  if (!image) return call.answer.fail(fmt::format("{}: {}", call.name, image.error()));
  auto id = call.shell.resources().add(call.page, ResourceKind::Image, std::make_shared<Image>(std::move(*image)));
  if (!id) return call.answer.fail(fmt::format("{}: {}", call.name, id.error()));
  call.answer.ok_json(json(*id).dump());
}

void image_new(WindowCall& call) {
  auto width = positive_int_arg(call.args, "width", call.name, kMaxImageSide);
  if (!width) return call.answer.fail(width.error());
  auto height = positive_int_arg(call.args, "height", call.name, kMaxImageSide);
  if (!height) return call.answer.fail(height.error());
  auto allowed = image_size_allowed(*width, *height);
  if (!allowed) return call.answer.fail(fmt::format("{}: {}", call.name, allowed.error()));
  const std::size_t expected = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 4;
  const json* rgba = arg_member(call.args, "rgba");
  if (rgba != nullptr && rgba->is_array() && rgba->size() != expected) {
    return call.answer.fail(fmt::format("{}: {} x {} pixels take {} bytes of RGBA, but {} were given", call.name,
                                        *width, *height, expected, rgba->size()));
  }
  auto bytes = bytes_arg(call.args, "rgba", call.name, expected);
  if (!bytes) return call.answer.fail(bytes.error());
  keep(call, Image{*width, *height, std::move(*bytes)});
}

void image_from_bytes(WindowCall& call) {
  auto bytes = bytes_arg(call.args, "bytes", call.name, kMaxEncodedImage);
  if (!bytes) return call.answer.fail(bytes.error());
  keep(call, decode_image(bytes->data(), bytes->size()));
}

// The page may read images only from the application's data directory: the
// window was promised no other way to the machine's files.
void image_from_path(WindowCall& call) {
  const json* path = arg_member(call.args, "path");
  if (path == nullptr) return call.answer.fail(missing_arg_text("path", call.name));
  if (!path->is_string()) return call.answer.fail(wrong_arg_text("path", call.name, "a string"));
  const std::string text = path->get<std::string>();
  const std::string refused = fmt::format(
      "{}: {} is not in the application's data directory: a page may read images only from there", call.name, text);
  auto base = user_data_dir();
  if (!base || text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    return call.answer.fail(refused);
  }
  // Both sides with their links resolved, so neither ".." nor a link leads out.
  char real_dir[PATH_MAX];
  char real_file[PATH_MAX];
  const std::string dir = (*base / call.shell.context().config.identifier).string();
  if (::realpath(dir.c_str(), real_dir) == nullptr) return call.answer.fail(refused);
  if (::realpath(text.c_str(), real_file) == nullptr) {
    // Only a path inside the directory learns whether it exists.
    const std::string lexical = std::filesystem::path(text).lexically_normal().string();
    if (lexical.rfind(dir + "/", 0) != 0) return call.answer.fail(refused);
    return call.answer.fail(fmt::format("{}: {} cannot be read: {}", call.name, text, std::strerror(errno)));
  }
  const std::string inside = std::string(real_dir) + "/";
  if (std::string(real_file).rfind(inside, 0) != 0) return call.answer.fail(refused);
  std::ifstream in(real_file, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    bytes.resize(kMaxEncodedImage + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!in && !in.eof()) return call.answer.fail(fmt::format("{}: {} cannot be read", call.name, text));
  if (bytes.size() > kMaxEncodedImage) {
    return call.answer.fail(fmt::format("{}: {} is larger than {} bytes", call.name, text, kMaxEncodedImage));
  }
  keep(call, decode_image(bytes.data(), bytes.size()));
}

template <class Reader>
void read_image(WindowCall& call, Reader reader) {
  auto id = resource_id_arg(call.args, "rid", call.name);
  if (!id) return call.answer.fail(id.error());
  auto image = call.shell.resources().get<Image>(call.page, *id, ResourceKind::Image);
  if (!image) return call.answer.fail(fmt::format("{}: {}", call.name, image.error()));
  call.answer.ok_json(reader(**image));
}

}  // namespace

BuiltinFamily image_family() {
  return BuiltinFamily{
      "image",
      {{"image:new", image_new},
       {"image:from_bytes", image_from_bytes},
       {"image:from_path", image_from_path},
       {"image:rgba", [](WindowCall& call) { read_image(call, [](const Image& i) { return json(i.rgba).dump(); }); }},
       {"image:size", [](WindowCall& call) {
          read_image(call, [](const Image& i) { return json{{"width", i.width}, {"height", i.height}}.dump(); });
        }}}};
}

}  // namespace zelka::shell
