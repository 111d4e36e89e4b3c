// The page's resources and the image decoder, without a display, so that
// they run under the address sanitizer too.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib.h>
#include <stdlib.h>

#include <filesystem>

#include "shell/families/path_text.h"
#include "shell/families/tray_icon_files.h"
#include "shell/image.h"
#include "shell/resources.h"
#include "support/temp_dir.h"

namespace zelka::shell {
namespace {

// Exercises the per-page resource table, the resource-id argument parser, the image decoder and
// its size limit, the tray icon file writer and the path helpers, all without a display. Each test
// builds its own table or writer, drives it through a short sequence of calls, and compares
// results and the exact error texts that callers receive. The table scopes ids by page name and by
// kind. A lookup with the wrong page, the wrong kind or a closed id fails. The tray icon test must
// set XDG_RUNTIME_DIR before GLib first reads it, so its order of steps matters.
TEST(Resources, IdsNameOneResourceOfOneKindOfOnePage) {
  ResourceTable table;
  // Both adds go to the same page with different kinds. The inequality check below shows that ids
  // stay distinct across kinds.
  auto image = table.add("main", ResourceKind::Image, std::make_shared<Image>(Image{1, 1, {1, 2, 3, 4}}));
  auto menu = table.add("main", ResourceKind::Menu, std::make_shared<int>(7));
  ASSERT_TRUE(image && menu);
  EXPECT_NE(*image, *menu);
  // get takes both a C++ type and an expected kind. A kind mismatch produces an error that names
  // the stored kind first and the asked-for kind second.
  auto read = table.get<Image>("main", *image, ResourceKind::Image);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(table.get<Image>("main", *menu, ResourceKind::Image).error(),
            "resource " + std::to_string(*menu) + " is a menu, not an image");
  EXPECT_EQ(table.get<int>("main", *image, ResourceKind::Tray).error(),
            "resource " + std::to_string(*image) + " is an image, not a tray icon");
  // Another page's id is as unknown as a closed one.
  EXPECT_FALSE(table.get<Image>("other", *image, ResourceKind::Image));
  // Closing from a page that does not own the id fails and leaves the resource alone, so the close
  // on "main" that follows still finds it.
  EXPECT_FALSE(table.close("other", *image));
  EXPECT_TRUE(table.close("main", *image));
  // A second close of the same id fails with the never-made-or-closed message, so close reports an
  // error on repeat rather than silently succeeding.
  EXPECT_EQ(table.close("main", *image).error(),
            "there is no resource with id " + std::to_string(*image) + ": it was never made or has been closed");
  // The image was closed, so only the menu is left on the page.
  EXPECT_EQ(table.count("main"), 1u);
  table.drop_page("main");
  EXPECT_EQ(table.count("main"), 0u);
  // drop_page removed the menu as well, so its id no longer resolves.
  EXPECT_FALSE(table.get<int>("main", *menu, ResourceKind::Menu));
  // Dropping a page that never held anything is accepted.
  table.drop_page("never");
}

// One shared_ptr is added 10000 times, so use_count shows exactly how many references the table
// holds.
TEST(Resources, APageHoldsABoundedNumberAndLetsGoOfThemAll) {
  ResourceTable table;
  auto shared = std::make_shared<int>(0);
  for (std::size_t i = 0; i < ResourceTable::kMaxPerPage; ++i) {
    ASSERT_TRUE(table.add("main", ResourceKind::MenuItem, shared));
  }
  // At the limit the add is refused, and the message gives the bound as 10000.
  EXPECT_EQ(table.add("main", ResourceKind::MenuItem, shared).error(),
            "the page holds 10000 resources, the most it may: close some first");
  // Other pages have their own bound.
  EXPECT_TRUE(table.add("other", ResourceKind::MenuItem, shared));
  // The count is 10000 on "main", plus 1 on "other", plus the local variable, which gives 10002.
  // The refused add kept no reference.
  EXPECT_EQ(shared.use_count(), 10002);
  table.drop_page("main");
  table.drop_page("other");
  // Dropping both pages releases every reference the table held, leaving only the local one.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Resources, ResourceIdArguments) {
  using nlohmann::json;
  // The top of the unsigned 32-bit range is accepted. One past it, a negative, a fraction, a
  // string and a boolean are each refused as not a resource id.
  EXPECT_EQ(*resource_id_arg(json{{"rid", 4294967295u}}, "rid", "c"), 4294967295u);
  for (const json& args :
       {json{{"rid", 4294967296u}}, json{{"rid", -1}}, json{{"rid", 1.5}}, json{{"rid", "1"}}, json{{"rid", true}}}) {
    EXPECT_EQ(resource_id_arg(args, "rid", "c").error(), "invalid args `rid` for command `c`: expected a resource id");
  }
  // An absent key, a null value, an array and a null document all give the missing-key error, not
  // a type error.
  for (const json& args : {json::object(), json{{"rid", nullptr}}, json::array(), json()}) {
    EXPECT_EQ(resource_id_arg(args, "rid", "c").error(),
              "invalid args `rid` for command `c`: command c missing required key rid");
  }
}

TEST(Images, UndecodableAndHugeImagesAreRefusedWithoutTheirPixels) {
  // A GIF header claiming 65535 x 65535 pixels: refused from its header.
  const std::vector<std::uint8_t> gif = {'G',  'I',  'F',  '8',  '9',  'a',  0xff, 0xff, 0xff, 0xff,
                                         0x00, 0x00, 0x00, 0x2c, 0,    0,    0,    0,    0xff, 0xff,
                                         0xff, 0xff, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  auto huge = decode_image(gif.data(), gif.size());
  ASSERT_FALSE(huge);
  // rfind at position 0 checks that the message starts with the dimensions; the rest of the text
  // is free.
  EXPECT_EQ(huge.error().rfind("the image is 65535 x 65535 pixels", 0), 0u) << huge.error();
  const std::vector<std::vector<std::uint8_t>> garbage = {
      {},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},  // a signature and nothing else
      std::vector<std::uint8_t>(100000, 0xff),
      {'G', 'I', 'F', '8', '9', 'a'},
  };
  // Empty input, a bare PNG signature, a long run of 0xff bytes and a bare GIF header each give an
  // error value rather than an image.
  for (const auto& bytes : garbage) EXPECT_FALSE(decode_image(bytes.data(), bytes.size()));
}

TEST(Images, SizesThatMayBeMade) {
  // Each rejected case sits one step past an accepted one: 16384 x 1024 passes, while 16385 x 1
  // and 16384 x 1025 fail. Zero, negative and INT32_MAX sides are refused too.
  EXPECT_TRUE(image_size_allowed(16384, 1024));
  EXPECT_TRUE(image_size_allowed(1, 1));
  EXPECT_FALSE(image_size_allowed(16385, 1));
  EXPECT_FALSE(image_size_allowed(16384, 1025));
  EXPECT_FALSE(image_size_allowed(0, 5));
  EXPECT_FALSE(image_size_allowed(-1, -1));
  EXPECT_FALSE(image_size_allowed(INT32_MAX, INT32_MAX));
}

// The directory is static so it lives as long as the process, beyond the test. GLib caches the
// runtime directory on its first read, so the setenv has to come before any call that reads it.
TEST(TrayIconFiles, EachImageANewFileInAPrivateFolderThatGoesWithTheIcon) {
  // Before GLib first reads it: the folders go into a temporary runtime directory.
  static zelka::testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Confirms the variable took effect, meaning nothing earlier in the process had already made
  // GLib cache the directory.
  ASSERT_EQ(std::string(g_get_user_runtime_dir()), runtime.path().string());

  auto files = TrayIconFiles::create();
  ASSERT_TRUE(files) << files.error();
  const std::filesystem::path folder = (*files)->folder();
  // The icon folder is created directly inside the runtime directory.
  EXPECT_EQ(folder.parent_path(), runtime.path());
  // Masked to the permission bits, the folder must be exactly owner read/write/execute (0700),
  // with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Loads `<name>.png` from the folder and decodes it. A missing file becomes an error, so
  // EXPECT_FALSE(read(...)) means the file is gone.
  auto read = [&](const std::string& name) {
    const std::string file = (folder / (name + ".png")).string();
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) return Result<Image>(make_error("no file"));
    auto image = decode_image(reinterpret_cast<const std::uint8_t*>(bytes), size);
    g_free(bytes);
    return image;
  };

  // A 2 x 1 image whose second pixel has alpha 64. The decoded file must return these eight bytes
  // unchanged.
  auto first = (*files)->write(Image{2, 1, {255, 0, 0, 255, 0, 0, 255, 64}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "icon-1");
  EXPECT_EQ(read("icon-1")->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 64}));
  // A 1000 x 10 image is wider than kMaxSide. It is written shrunk in the same ratio, so its
  // height ends at 2. The name counter moves on to icon-2 and icon-1 is deleted.
  auto second = (*files)->write(Image{1000, 10, std::vector<std::uint8_t>(1000 * 10 * 4, 9)});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "icon-2");
  EXPECT_FALSE(read("icon-1"));
  EXPECT_EQ(read("icon-2")->width, TrayIconFiles::kMaxSide);
  EXPECT_EQ(read("icon-2")->height, 2);
  // Three bytes cannot fill 2 x 2 x 4. Both this image and the 0 x 0 one are refused before any
  // file is touched.
  EXPECT_EQ((*files)->write(Image{2, 2, {1, 2, 3}}).error(), "the image's pixels do not match its size");
  EXPECT_EQ((*files)->write(Image{0, 0, {}}).error().rfind("the image is 0 x 0 pixels", 0), 0u);
  EXPECT_TRUE(read("icon-2"));  // a refused image leaves the icon as it was
  (*files)->clear();
  EXPECT_FALSE(read("icon-2"));
  ASSERT_TRUE((*files)->write(Image{1, 1, {1, 2, 3, 4}}));
  // Destroying the writer removes its folder, even while the folder still holds an icon file.
  files->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PathText, OddPaths) {
  // Three dots, or "..." as a segment, is an ordinary name and is not collapsed the way ".." or
  // "." are.
  EXPECT_EQ(path_text::normalize("..."), "...");
  EXPECT_EQ(path_text::normalize("a/.../b"), "a/.../b");
  EXPECT_EQ(path_text::normalize("./"), "./");
  // 100000 slashes collapse to a single root.
  EXPECT_EQ(path_text::normalize(std::string(100000, '/')), "/");
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "../";
  // On an absolute path, 20000 ".." segments cannot climb above the root and are dropped. On the
  // relative path they are all kept, so its length is unchanged.
  EXPECT_EQ(path_text::normalize("/" + deep + "x"), "/x");
  EXPECT_EQ(path_text::normalize(deep).size(), deep.size());
  // With no segments, resolve returns the base. Empty segments add nothing.
  EXPECT_EQ(path_text::resolve({}, "/base"), "/base");
  EXPECT_EQ(path_text::resolve({"", ""}, "/"), "/");
  EXPECT_EQ(path_text::dirname("a/b"), "a");
  EXPECT_EQ(path_text::basename("a/b", "a/b"), "b");
  EXPECT_EQ(path_text::basename("b", "b"), "b");
  EXPECT_EQ(path_text::extname("/a.b/"), ".b");
  // The 5-byte string has an embedded NUL, and extname still finds ".c", so the input is handled
  // by its length rather than as a C string.
  EXPECT_EQ(path_text::extname(std::string("a\0b.c", 5)), ".c");
}

}  // namespace
}  // namespace zelka::shell
