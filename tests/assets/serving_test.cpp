// The serving rules over a plain table of keys: which asset answers a request
// and with which content type.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "assets/serving.h"

namespace zelka::assets {
namespace {

const std::string kHtml = "<!doctype html>\n<html><body>x</body></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// A store shaped like the interface's build output.
const std::map<std::string, std::string>& store() {
  static const std::map<std::string, std::string> files = {
      {"index.html", kHtml},
      {"map-viewer.html", "<!DOCTYPE html><html lang=\"en\"><head></head></html>"},
      {"logo.png", kPng},
      {"favicon.png", kPng},
      {"_app/version.json", "{\"version\":\"1782406702347\"}"},
      {"_app/immutable/entry/start.CPzWiARQ.js", "export { start } from './x.js';"},
      {"_app/immutable/assets/2.CVlMT7p1.css", "body{margin:0}"},
      {"docs/index.html", "<html><p>docs</p></html>"},
      {"notes", "plain words"},
      {"caf\xC3\xA9.txt", "coffee"},
      {"a\xEF\xBF\xBD"
       "b.txt",
       "replaced"},
      {"weird.xyz", "bytes"},
  };
  return files;
}

struct Served {
  std::string key;
  std::string type;
};

Served serve(const std::string& uri) {
  const std::string requested = request_key(uri);
  auto key = resolve_key(requested, [](const std::string& k) { return store().count(k) != 0; });
  if (!key) return {"<none>", ""};
  return {*key, std::string(content_type(store().at(*key), requested))};
}

struct Case {
  const char* uri;
  const char* key;
  const char* type;
};

TEST(ServingRules, RequestsAnswerTheRightAssetWithItsType) {
  const Case cases[] = {
      {"zelka://localhost/", "index.html", "text/html"},
      {"zelka://localhost", "index.html", "text/html"},
      {"zelka://localhost/index.html", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      // Query and fragment play no part in the lookup.
      {"zelka://localhost/map-viewer.html?lat=1&lon=2#z", "map-viewer.html", "text/html"},
      {"zelka://localhost/?q=1", "index.html", "text/html"},
      // The three fallbacks.
      {"zelka://localhost/map-viewer", "map-viewer.html", "text/html"},
      {"zelka://localhost/docs", "docs/index.html", "text/html"},
      {"zelka://localhost/docs/", "docs/index.html", "text/html"},
      {"zelka://localhost/nothing/here.js", "index.html", "text/html"},
      // One trailing "/" goes; two leave one that names nothing.
      {"zelka://localhost/logo.png/", "logo.png", "image/png"},
      {"zelka://localhost/logo.png//", "index.html", "text/html"},
      // Percent escapes are decoded before the lookup.
      {"zelka://localhost/logo%2Epng", "logo.png", "image/png"},
      {"zelka://localhost/logo%2epng", "logo.png", "image/png"},
      {"zelka://localhost/_app%2Fversion.json", "_app/version.json", "application/json"},
      {"zelka://localhost/caf%C3%A9.txt", "caf\xC3\xA9.txt", "text/plain"},
      // Invalid UTF-8 becomes U+FFFD, which may then name a file.
      {"zelka://localhost/a%FFb.txt",
       "a\xEF\xBF\xBD"
       "b.txt",
       "text/plain"},
      {"zelka://localhost/caf%C3.txt", "index.html", "text/html"},
      // Invalid escapes stay as they are.
      {"zelka://localhost/logo%2", "index.html", "text/html"},
      {"zelka://localhost/logo%zz.png", "index.html", "text/html"},
      {"zelka://localhost/%", "index.html", "text/html"},
      // Climbing out is not possible: keys are names in the store, nothing more.
      {"zelka://localhost/../../etc/passwd", "index.html", "text/html"},
      {"zelka://localhost/%2E%2E/%2E%2E/etc/passwd", "index.html", "text/html"},
      {"zelka://localhost/%2F%2Fetc%2Fpasswd", "index.html", "text/html"},
      {"zelka://localhost/_app/../logo.png", "index.html", "text/html"},
      // A NUL must not cut the key short.
      {"zelka://localhost/logo.png%00.js", "index.html", "text/html"},
      // Content type by ending when the bytes are not recognised.
      {"zelka://localhost/_app/version.json", "_app/version.json", "application/json"},
      {"zelka://localhost/_app/immutable/entry/start.CPzWiARQ.js", "_app/immutable/entry/start.CPzWiARQ.js",
       "text/javascript"},
      {"zelka://localhost/_app/immutable/assets/2.CVlMT7p1.css", "_app/immutable/assets/2.CVlMT7p1.css", "text/css"},
      {"zelka://localhost/notes", "notes", "text/html"},
      {"zelka://localhost/weird.xyz", "weird.xyz", "text/html"},
  };
  for (const Case& c : cases) {
    const Served got = serve(c.uri);
    EXPECT_EQ(got.key, c.key) << c.uri;
    EXPECT_EQ(got.type, c.type) << c.uri;
  }
}

TEST(ServingRules, AStoreWithoutIndexAnswersOnlyWhatItHolds) {
  auto exists = [](const std::string& k) { return k == "a.js"; };
  EXPECT_EQ(resolve_key("a.js", exists), std::optional<std::string>("a.js"));
  EXPECT_EQ(resolve_key("b.js", exists), std::nullopt);
}

TEST(ServingRules, RequestKeyNormalisesThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"zelka://localhost/a/b?x=1#y", "a/b"},
      {"zelka://localhost/a/b/", "a/b"},
      {"/a/b", "a/b"},
      {"a/b", "a/b"},
      {"zelka://localhost#frag", "index.html"},
      {"zelka://localhost/%20x", " x"},
      {"zelka://localhost/%2Findex.html", "/index.html"},
      {"zelka://localhost//x", "/x"},
  };
  for (const auto& [uri, key] : cases) EXPECT_EQ(request_key(uri), key) << uri;
}

TEST(ServingRules, PercentDecodingKeepsWhatIsNoEscape) {
  EXPECT_EQ(percent_decode_lossy("%41%4a%zz%4"), "AJ%zz%4");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xE2\x82\xAC");
}

TEST(ServingRules, LeadingBytesWinOverTheEnding) {
  struct Sniff {
    std::string bytes;
    const char* key;
    const char* type;
  };
  const Sniff cases[] = {
      {kPng, "picture.js", "image/png"},
      {kHtml, "page.css", "text/html"},
      {"\xEF\xBB\xBF  <HTML>", "x.json", "text/html"},
      {"<!-- note -->", "x.js", "text/html"},
      {"<p>para</p>", "x.js", "text/html"},
      {"<pre>", "x.js", "text/javascript"},                    // not an opening of the table
      {"<html", "x.js", "text/javascript"},                    // needs a space or ">" after it
      {std::string("\x89PNG", 4), "x.js", "text/javascript"},  // signature cut short
      {"{}", "x.JSON", "application/json"},
      {"x", "archive.tar.gz", "text/html"},
      {"x", "dir.v2/file", "text/html"},
      {"x", "", "text/html"},
      {"x", "font.woff2", "font/woff2"},
      {"x", "image.svg", "image/svg+xml"},
  };
  for (const Sniff& c : cases) EXPECT_EQ(content_type(c.bytes, c.key), c.type) << c.bytes << " as " << c.key;
}

}  // namespace
}  // namespace zelka::assets
