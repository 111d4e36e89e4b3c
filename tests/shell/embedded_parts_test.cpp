// The embedded parts: the configuration, the window icon, and the checks
// that stop a broken build from starting.

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/embedded_parts.h"
#include "support/temp_dir.h"

extern "C" {
GResource* zelka_test_assets_get_resource(void);
void zelka_test_assets_register_resource(void);
GResource* zelka_test_no_index_get_resource(void);
void zelka_test_no_index_register_resource(void);
GResource* zelka_test_bad_icon_get_resource(void);
void zelka_test_bad_icon_register_resource(void);
}

namespace zelka::shell {
namespace {

// Registering the compiled-in resource comes first, then g_resource_ref adds a reference that
// adopt_resource takes over, so the store owns its own reference; the prefix picks which resource
// paths the store reads as its assets.
assets::AssetStore store_of(GResource* (*get)(), void (*reg)(), const char* prefix) {
  reg();
  return assets::AssetStore(glib::adopt_resource(g_resource_ref(get())), prefix);
}

// Both directories come from build-time macros: the shipped interface sources and the test fixture
// assets, read from disk to compare against what the store decodes.
const std::filesystem::path kEmbeddedDir = ZELKA_EMBEDDED_UI_DIR;
const std::filesystem::path kFixtureDir = ZELKA_FIXTURE_ASSETS_DIR;

TEST(EmbeddedParts, BuildsFromTheEmbeddedInterface) {
  auto embedded = load_embedded_parts(assets::AssetStore::embedded());
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(embedded->config.product_name, "zelka-desktop");
  EXPECT_EQ(embedded->permissions.entries().size(), 96u);
  EXPECT_EQ(embedded->icon.width, 32);
  EXPECT_EQ(embedded->icon.height, 32);
  // 32 × 32 pixels × 4 bytes (R, G, B, A) = 4096 bytes.
  EXPECT_EQ(embedded->icon.rgba.size(), 4096u);
  // Decoding the shipped favicon straight from disk and getting identical pixels shows the
  // loader's icon is decode_icon applied to the same bytes.
  const std::string favicon = testing::read_file(kEmbeddedDir / "favicon.png");
  auto direct = decode_icon(favicon.data(), favicon.size());
  ASSERT_TRUE(direct);
  EXPECT_EQ(embedded->icon.rgba, direct->rgba);
}

TEST(EmbeddedParts, IconPixelsAreStraightRgbaRowsFromTheTop) {
  const std::string favicon = testing::read_file(kFixtureDir / "favicon.png");
  auto icon = decode_icon(favicon.data(), favicon.size());
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->width, 32);
  ASSERT_EQ(icon->height, 32);
  auto pixel = [&](int x, int y) {
    // Rows run top to bottom with four bytes per pixel, so pixel (16, 5) starts at (5 × 32 + 16) ×
    // 4 = 704.
    const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
    return std::array<int, 4>{icon->rgba[at], icon->rgba[at + 1], icon->rgba[at + 2], icon->rgba[at + 3]};
  };
  // The fixture icon: a #24c8db ring around a #0f0f0f disc on transparency.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  // Opposite corners are fully transparent, while the centre and the points 11 rows above and
  // below it are opaque.
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{0x0f, 0x0f, 0x0f, 255}));
  EXPECT_EQ(pixel(16, 5), (std::array<int, 4>{0x24, 0xc8, 0xdb, 255}));
  EXPECT_EQ(pixel(16, 27), (std::array<int, 4>{0x24, 0xc8, 0xdb, 255}));
}

TEST(EmbeddedParts, BrokenStoresAreRefused) {
  auto no_index = load_embedded_parts(
      store_of(zelka_test_no_index_get_resource, zelka_test_no_index_register_resource, "/zelka/no-index/"));
  ASSERT_FALSE(no_index);
  // A store without the main window's start page is refused with this exact message.
  EXPECT_EQ(no_index.error(), "the start page index.html of window main is not in the asset store");

  auto bad_icon = load_embedded_parts(
      store_of(zelka_test_bad_icon_get_resource, zelka_test_bad_icon_register_resource, "/zelka/bad-icon/"));
  ASSERT_FALSE(bad_icon);
  // rfind with position 0 is a prefix test: only the leading text is fixed, and the decoder's own
  // reason after it is not pinned.
  EXPECT_EQ(bad_icon.error().rfind("the window icon cannot be decoded: ", 0), 0u) << bad_icon.error();

  // An empty buffer, a bare GIF signature and 2000 bytes of 0xff are each refused by decode_icon.
  for (const std::string& garbage : {std::string(), std::string("GIF89a"), std::string(2000, '\xff')}) {
    EXPECT_FALSE(decode_icon(garbage.data(), garbage.size()));
  }
}

TEST(EmbeddedParts, TheFixtureStoreBuilds) {
  auto embedded = load_embedded_parts(
      store_of(zelka_test_assets_get_resource, zelka_test_assets_register_resource, "/zelka/test/"));
  ASSERT_TRUE(embedded) << embedded.error();
  // The fixture store under "/zelka/test/" holds seven asset keys.
  EXPECT_EQ(embedded->assets.keys().size(), 7u);
}

}  // namespace
}  // namespace zelka::shell
