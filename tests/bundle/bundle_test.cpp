// The built-in configuration and the window's permission set.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bundle/bundle.h"
#include "bundle/origin.h"

namespace zelka::bundle {
namespace {

// The permission set is checked by the IPC router; the bundle carries it.
using ipc::glob_match;
using ipc::not_allowed_text;
using ipc::PageOrigin;
using ipc::PermissionEntry;
using ipc::PermissionSet;

// Loads the embedded bundle once per process. A load error is thrown as runtime_error, so any test
// reading the bundle fails instead of seeing an empty one.
const Bundle& embedded() {
  static const Bundle bundle = [] {
    auto loaded = load_embedded_bundle();
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }();
  return bundle;
}

TEST(Configuration, IdentityAndPackage) {
  const AppConfig& c = embedded().config;
  EXPECT_EQ(c.product_name, "zelka-desktop");
  // text() rebuilds the version from its parts, so the numeric fields are checked separately to
  // cover both parsing and printing.
  EXPECT_EQ(c.version.text(), "0.1.0");
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 0u);
  EXPECT_TRUE(c.version.pre_release.empty());
  EXPECT_TRUE(c.version.build.empty());
  EXPECT_EQ(c.identifier, "com.tarnwick.zelka-desktop");
  EXPECT_FALSE(c.desktop_application_id.has_value());
  EXPECT_FALSE(c.content_security_policy.has_value());
  EXPECT_FALSE(c.page_global_shell_api);
  EXPECT_FALSE(c.file_access_protocol);
  EXPECT_EQ(c.package.name, "zelka-desktop");
  EXPECT_EQ(c.package.version.text(), "0.1.0");
  EXPECT_EQ(c.package.authors, std::vector<std::string>{"hollowmere"});
  EXPECT_EQ(c.package.description, "Local AI desktop app with LiteRT sidecar");
  EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                         "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Configuration, TheOneWindow) {
  const AppConfig& c = embedded().config;
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  // window("main") must return the address of the stored element, not a copy.
  EXPECT_EQ(&w, c.window("main"));
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.title, "Zelka Desktop");
  EXPECT_EQ(w.width, 900);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 500);
  EXPECT_EQ(w.min_height, 400);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.closable && w.minimizable && w.maximizable);
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces || w.skip_taskbar);
  EXPECT_FALSE(w.theme.has_value());
}

TEST(Configuration, ReadingErrorsNameTheKey) {
  // Every error starts with "application configuration:" and then names the failing key by its
  // path, such as windows[0].width or package.name. A top-level array and truncated JSON give the
  // same "not a JSON object" text.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "application configuration: not a JSON object"},
      {"{", "application configuration: not a JSON object"},
      {R"({"version":"0.1.0","identifier":"x","windows":[],"package":{"name":"n","version":"1.0.0"}})",
       "application configuration: productName: expected a string"},
      {R"({"productName":"p","version":"0.1","identifier":"x","windows":[],"package":{"name":"n","version":"1.0.0"}})",
       "application configuration: version: expected a semantic version"},
      {R"({"productName":"p","version":"0.1.0","identifier":"x","windows":[{"label":"main","width":"wide"}],"package":{"name":"n","version":"1.0.0"}})",
       "application configuration: windows[0].width: expected a number"},
      {R"({"productName":"p","version":"0.1.0","identifier":"x","windows":[],"package":{"version":"1.0.0"}})",
       "application configuration: package.name: expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = AppConfig::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(Configuration, SemanticVersions) {
  // Valid versions, including pre-release and build parts, come back unchanged from text().
  const std::pair<const char*, const char*> good[] = {
      {"0.1.0", "0.1.0"}, {"10.20.30", "10.20.30"}, {"1.0.0-rc.1", "1.0.0-rc.1"}, {"1.0.0+build.5", "1.0.0+build.5"}};
  for (const auto& [in, out] : good) {
    auto v = SemanticVersion::parse(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(v->text(), out);
  }
  for (const char* bad :
       {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1..0", "1.0.0-", "1.0.0+", "-1.0.0", "1.0.0-a..b"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

TEST(PermissionSet, HoldsNinetySixEntriesByFamily) {
  const PermissionSet& set = embedded().permissions;
  EXPECT_EQ(set.entries().size(), 96u);
  // The family counts add up to 8+4+5+22+8+1+12+4+28+2+2 = 96. With 96 distinct commands, no
  // command appears twice across families.
  const std::map<std::string, std::size_t> expected = {
      {"application", 8}, {"events", 4},    {"images", 5},   {"menus", 22},     {"paths", 8},  {"resources", 1},
      {"tray", 12},       {"web views", 4}, {"windows", 28}, {"URL opener", 2}, {"process", 2}};
  std::map<std::string, std::size_t> counted;
  std::set<std::string> commands;
  for (const PermissionEntry& e : set.entries()) {
    ++counted[e.family];
    commands.insert(e.command);
    // Every entry is limited to the window "main" and to local pages, and every command has a
    // family prefix before ":".
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << e.command;
    EXPECT_TRUE(e.local_only) << e.command;
    EXPECT_NE(e.command.find(':'), std::string::npos) << e.command;
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(commands.size(), 96u);
  // family_size must agree with counting the entries directly.
  for (const auto& [family, n] : expected) EXPECT_EQ(set.family_size(family), n) << family;
  EXPECT_EQ(set.url_scope(), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(PermissionSet, WindowsMayOnlyReadBesidesTheMaximizeToggle) {
  for (const PermissionEntry& e : embedded().permissions.entries()) {
    if (e.family != "windows") continue;
    const std::string name = e.command.substr(e.command.find(':') + 1);
    // rfind with position 0 is a prefix test for "is_". Any windows command that is neither a
    // reader by these rules nor toggle_maximize fails the test.
    const bool reader = name.rfind("is_", 0) == 0 || name == "title" || name == "theme" ||
                        name.find("position") != std::string::npos || name.find("size") != std::string::npos ||
                        name.find("monitor") != std::string::npos || name == "get_all_windows" ||
                        name == "scale_factor";
    EXPECT_TRUE(reader || name == "toggle_maximize") << e.command;
  }
}

TEST(PermissionSet, CheckRefusesWhatIsNotGranted) {
  const PermissionSet& set = embedded().permissions;
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  // Commands match exactly, with case and trailing spaces counting. A granted command is still
  // refused for any other window name, including "main2", and for a Remote origin.
  const Case cases[] = {
      {"event:listen", "main", PageOrigin::Local, true},
      {"event:unlisten", "main", PageOrigin::Local, true},
      {"opener:open_url", "main", PageOrigin::Local, true},
      {"process:spawn", "main", PageOrigin::Local, true},
      {"window:toggle_maximize", "main", PageOrigin::Local, true},
      {"app:version", "main", PageOrigin::Local, true},
      // Not in the set at all.
      {"window:set_title", "main", PageOrigin::Local, false},
      {"window:close", "main", PageOrigin::Local, false},
      {"window:set_size", "main", PageOrigin::Local, false},
      {"fs:read_file", "main", PageOrigin::Local, false},
      {"Event:listen", "main", PageOrigin::Local, false},
      {"event:listen ", "main", PageOrigin::Local, false},
      // Another window, or a page from anywhere but the embedded store.
      {"event:listen", "other", PageOrigin::Local, false},
      {"event:listen", "main2", PageOrigin::Local, false},
      {"event:listen", "main", PageOrigin::Remote, false},
  };
  for (const Case& c : cases) {
    auto checked = set.check(c.command, c.window, c.origin);
    EXPECT_EQ(checked.ok(), c.allowed) << c.command << " in " << c.window;
    if (!checked) {
      // Every refusal carries the same text, built by not_allowed_text from the command alone.
      EXPECT_EQ(checked.error(), not_allowed_text(c.command));
    }
  }
  EXPECT_EQ(not_allowed_text("window:close"),
            "command window:close is not allowed: the window's permission set holds no entry for it");
}

TEST(PermissionSet, UrlScope) {
  const PermissionSet& set = embedded().permissions;
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://127.0.0.1:9379/", true},
      {"mailto:someone@example.com", true},
      {"tel:+15555550100", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"data:text/html,hi", false},
      {"zelka://localhost/", false},
      {" https://example.com", false},
      {"HTTPS://example.com", false},
      {"httpx://example.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(set.url_allowed(url), allowed) << url;
}

TEST(PermissionSet, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star matches any run, including an empty one. Without a star, the pattern must equal the
  // text. In "a*b*c" the literals must appear in order, so "acb" fails.
  const Case cases[] = {
      {"main", "main", true}, {"main", "mai", false},          {"main", "mainx", false},
      {"*", "", true},        {"*", "anything", true},         {"a*", "a", true},
      {"a*c", "abbbc", true}, {"a*c", "abbb", false},          {"*b*", "aaabccc", true},
      {"a**b", "ab", true},   {"a*b*c", "acb", false},         {"", "", true},
      {"", "x", false},       {"https://*", "https://", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // Many stars against a long mismatch stays quick (no exponential backtracking).
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(PermissionSet, MalformedSetsAreRefused) {
  // Refused: a non-object, a missing or empty windows list, a command without ":", a duplicate
  // command, a family without a name, a non-boolean "local", and the scope shape in the last case.
  const char* cases[] = {
      "[]",
      R"({"families":[]})",
      R"({"windows":[],"families":[]})",
      R"({"windows":["main"],"families":[{"family":"x","commands":["nocolon"]}]})",
      R"({"windows":["main"],"families":[{"family":"x","commands":["a:b","a:b"]}]})",
      R"({"windows":["main"],"families":[{"commands":["a:b"]}]})",
      R"({"windows":["main"],"local":"yes","families":[]})",
      R"({"windows":["main"],"families":[],"scope":{"command":"process:run","allow":[]}})",
  };
  for (const char* text : cases) EXPECT_FALSE(PermissionSet::parse(text)) << text;
}

TEST(Origin, OnlyTheEmbeddedStoreIsLocal) {
  // Local needs scheme zelka and host exactly localhost with no port. Query and fragment are
  // ignored. A longer host, a port, another host or scheme, or an empty string is Remote.
  const std::pair<const char*, PageOrigin> cases[] = {
      {"zelka://localhost/", PageOrigin::Local},
      {"zelka://localhost", PageOrigin::Local},
      {"zelka://localhost/map-viewer.html?x=1", PageOrigin::Local},
      {"zelka://localhost#a", PageOrigin::Local},
      {"zelka://localhost.example.com/", PageOrigin::Remote},
      {"zelka://localhost:8080/", PageOrigin::Remote},
      {"zelka://other/", PageOrigin::Remote},
      {"http://localhost/", PageOrigin::Remote},
      {"https://example.com/", PageOrigin::Remote},
      {"about:blank", PageOrigin::Remote},
      {"", PageOrigin::Remote},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;

  // Navigation is allowed only to the local store and to about:blank and about:srcdoc. Other about
  // pages, other schemes and other zelka hosts are refused.
  const std::pair<const char*, bool> navigation[] = {
      {"zelka://localhost/", true},    {"zelka://localhost/map-viewer.html?q", true},
      {"about:blank", true},           {"about:srcdoc", true},
      {"https://example.com/", false}, {"http://127.0.0.1:9379/", false},
      {"file:///etc/passwd", false},   {"data:text/html,x", false},
      {"javascript:alert(1)", false},  {"zelka://evil/", false},
      {"about:config", false},
  };
  for (const auto& [uri, allowed] : navigation) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
}

}  // namespace
}  // namespace zelka::bundle
