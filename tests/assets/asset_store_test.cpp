// The GResource-backed store, over the fixture pages compiled in as a bundle.

#include <gtest/gtest.h>

#include <filesystem>

#include "assets/asset_store.h"
#include "support/temp_dir.h"

extern "C" {
GResource* zelka_test_assets_get_resource(void);
void zelka_test_assets_register_resource(void);
}

namespace zelka::assets {
namespace {

AssetStore fixture_store() {
  static const bool registered = (zelka_test_assets_register_resource(), true);
  (void)registered;
  return AssetStore(glib::adopt_resource(g_resource_ref(zelka_test_assets_get_resource())), "/zelka/test/");
}

const std::filesystem::path kFixtureDir = ZELKA_FIXTURE_ASSETS_DIR;

TEST(AssetStore, HoldsEveryFixtureFileByteForByte) {
  const AssetStore store = fixture_store();
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtureDir)) {
    if (entry.is_regular_file()) on_disk.push_back(entry.path().lexically_relative(kFixtureDir).string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(store.keys(), on_disk);
  for (const std::string& key : on_disk) {
    glib::BytesPtr bytes = store.bytes(key);
    ASSERT_TRUE(bytes) << key;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    EXPECT_EQ(std::string(data, size), testing::read_file(kFixtureDir / key)) << key;
  }
}

TEST(AssetStore, ServesByTheRules) {
  const AssetStore store = fixture_store();
  struct Case {
    const char* uri;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"zelka://localhost/", "index.html", "text/html"},
      {"zelka://localhost/index.html", "index.html", "text/html"},
      {"zelka://localhost/about", "about.html", "text/html"},
      {"zelka://localhost/guide", "guide/index.html", "text/html"},
      {"zelka://localhost/guide/", "guide/index.html", "text/html"},
      {"zelka://localhost/app.js?v=2", "app.js", "text/javascript"},
      {"zelka://localhost/style.css", "style.css", "text/css"},
      {"zelka://localhost/_app/version.json", "_app/version.json", "application/json"},
      {"zelka://localhost/favicon%2Epng", "favicon.png", "image/png"},
      {"zelka://localhost/_app", "index.html", "text/html"},  // a directory is not a file
      {"zelka://localhost/_app/", "index.html", "text/html"},
      {"zelka://localhost/../../../../etc/passwd", "index.html", "text/html"},
      {"zelka://localhost/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "index.html", "text/html"},
      {"zelka://localhost/app.js%00", "index.html", "text/html"},
      {"zelka://localhost/%C0%AE%C0%AE/", "index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto served = store.serve(c.uri);
    ASSERT_TRUE(served) << c.uri;
    EXPECT_EQ(served->key, c.key) << c.uri;
    EXPECT_EQ(served->content_type, c.type) << c.uri;
    EXPECT_EQ(served->view(), testing::read_file(kFixtureDir / c.key)) << c.uri;
  }
}

TEST(AssetStore, ContainsOnlyFiles) {
  const AssetStore store = fixture_store();
  EXPECT_TRUE(store.contains("app.js"));
  EXPECT_FALSE(store.contains(""));
  EXPECT_FALSE(store.contains("_app"));
  EXPECT_FALSE(store.contains("_app/"));
  EXPECT_FALSE(store.contains(std::string("app.js\0x", 8)));
  EXPECT_FALSE(store.bytes("missing.js"));
}

}  // namespace
}  // namespace zelka::assets
