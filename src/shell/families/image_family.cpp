// The images family: images made from encoded bytes, raw pixels or a file,
// kept as resources of the page, and read back as pixels and size.

#include <fmt/format.h>

#include <fstream>

#include "shell/families/app_data_path.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/image.h"
#include "shell/resources.h"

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

void image_from_path(WindowCall& call) {
  auto real_file = path_in_app_data(call, "a page may read images only from there");
  if (!real_file) return call.answer.fail(real_file.error());
  const std::string& text = call.args["path"].get_ref<const std::string&>();
  std::ifstream in(*real_file, std::ios::binary);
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
