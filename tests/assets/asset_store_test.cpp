// The GResource-backed store, over the fixture pages compiled in as a bundle
// and over the interface compiled into the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "assets/asset_store.h"
#include "support/temp_dir.h"

extern "C" {
// These C functions come with the compiled fixture bundle: one returns its GResource and the other
// registers it.
GResource* zelka_test_assets_get_resource(void);
void zelka_test_assets_register_resource(void);
}

namespace zelka::assets {
namespace {

AssetStore fixture_store() {
  // The function-local static registers the bundle once per process, however many tests call this.
  // Each store takes its own reference and serves keys under "/zelka/test/".
  static const bool registered = (zelka_test_assets_register_resource(), true);
  (void)registered;
  return AssetStore(glib::adopt_resource(g_resource_ref(zelka_test_assets_get_resource())), "/zelka/test/");
}

const std::filesystem::path kFixtureDir = ZELKA_FIXTURE_ASSETS_DIR;
const std::filesystem::path kEmbeddedDir = ZELKA_EMBEDDED_UI_DIR;

// Both stores, the fixture's and the interface compiled into the program,
// hold every file of their directory byte for byte, and nothing else.
TEST(AssetStore, HoldsEveryFileOfItsDirectoryByteForByte) {
  const std::pair<AssetStore, std::filesystem::path> cases[] = {
      {fixture_store(), kFixtureDir},
      {AssetStore::embedded(), kEmbeddedDir},
  };
  for (const auto& [store, dir] : cases) {
    SCOPED_TRACE(dir.string());
    std::vector<std::string> on_disk;
    // Only regular files count, so directories never become keys. Keys are paths relative to the
    // directory, and sorting them means keys() must also come back sorted.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) on_disk.push_back(entry.path().lexically_relative(dir).string());
    }
    std::sort(on_disk.begin(), on_disk.end());
    // Stops a vacuous pass when the directory is empty or wrong.
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(store.keys(), on_disk);
    for (const std::string& key : on_disk) {
      glib::BytesPtr bytes = store.bytes(key);
      ASSERT_TRUE(bytes) << key;
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
      // Building the string from data and size compares embedded NUL bytes too.
      EXPECT_EQ(std::string(data, size), testing::read_file(dir / key)) << key;
    }
  }
}

// Every URI must resolve to the given key and type. Unknown names, directories, climbing paths, a
// decoded NUL and overlong UTF-8 all fall back to index.html, and the body must equal the fixture
// file on disk.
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
  // This is the eight bytes "app.js", NUL, "x". It must not match "app.js", so lookups use the
  // key's full length.
  EXPECT_FALSE(store.contains(std::string("app.js\0x", 8)));
  EXPECT_FALSE(store.bytes("missing.js"));
}

}  // namespace
}  // namespace zelka::assets
