// The images family: images made from encoded bytes, raw pixels or a file,
// kept as resources of the page, and read back as pixels and size.

#include <fmt/format.h>

#include <fstream>

#include "app_core/task_pool.h"
#include "ipc/answer.h"
#include "shell/families/app_data_path.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/image.h"
#include "shell/main_thread.h"
#include "shell/resources.h"

namespace zelka::shell {

using nlohmann::json;

namespace {

// Encoded images longer than this are decoded on a worker: a few hundred
// kilobytes of PNG can take the better part of a second.
constexpr std::size_t kDecodeOnMainLimit = 32 * 1024;

// A few workers for long decodes; a page that sends many waits its turn.
TaskPool& decode_pool() {
  static TaskPool pool(std::chrono::seconds(30), 2);
  return pool;
}

void keep(Shell& shell, const std::string& page, const std::string& name, const ipc::Answerer& answer,
          Result<Image> image) {
  if (!image) return answer.fail(fmt::format("{}: {}", name, image.error()));
  const std::int64_t pixels = static_cast<std::int64_t>(image->width) * image->height;
  auto id = shell.resources().add(page, ResourceKind::Image, std::make_shared<Image>(std::move(*image)), pixels);
  if (!id) return answer.fail(fmt::format("{}: {}", name, id.error()));
  answer.ok_json(json(*id).dump());
}

void keep(WindowCall& call, Result<Image> image) {
  keep(call.shell, call.page, call.name, call.answer, std::move(image));
}

// Decodes `bytes` for the page, here when they are short and on a worker when
// not; the image joins the page's resources on the main thread either way.
void decode_for_page(WindowCall& call, std::vector<std::uint8_t> bytes) {
  const std::int64_t left = call.shell.resources().pixels_left(call.page);
  if (bytes.size() <= kDecodeOnMainLimit) return keep(call, decode_image(bytes.data(), bytes.size(), left));
  auto bytes_ptr = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  decode_pool().spawn(
      [shell = call.shell.weak_from_this(), page = call.page, name = call.name, answer = call.answer, bytes_ptr, left,
       generation = call.shell.resources().generation(call.page)] {
        auto image = std::make_shared<Result<Image>>(decode_image(bytes_ptr->data(), bytes_ptr->size(), left));
        post_to_main([shell, page, name, answer, image, generation]() mutable {
          // With the shell gone, the answerer answers for the call; an image
          // of a page that has gone meanwhile is not the next page's.
          auto alive = shell.lock();
          if (!alive) return;
          if (alive->resources().generation(page) != generation) return answer.fail(name + ": the page is gone");
          keep(*alive, page, name, answer, std::move(*image));
        });
      },
      [&](const std::string& reason) { call.answer.fail(ipc::not_started_text(reason)); });
}

void image_new(WindowCall& call) {
  auto width = positive_int_arg(call.args, "width", call.name, kMaxImageSide);
  if (!width) return call.answer.fail(width.error());
  auto height = positive_int_arg(call.args, "height", call.name, kMaxImageSide);
  if (!height) return call.answer.fail(height.error());
  auto allowed = image_size_fits(*width, *height, call.shell.resources().pixels_left(call.page));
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
  decode_for_page(call, std::move(*bytes));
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
  decode_for_page(call, std::move(bytes));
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
