// The built-in families of resources, paths and images, called by the page of
// a real window.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <fstream>

#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Builtins adds helpers for calls that answer with a numeric id, and for the exact envelope texts
// the built-ins answer with.
class Builtins : public ShellFixture {
 protected:
  // The id in an {"ok":<id>} envelope; 0 when the call failed.
  std::uint32_t make(const std::string& cmd, const json& args) {
    json answer = call_json(cmd, args);
    // EXPECT records a failure but lets the test continue with id 0.
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_number_unsigned()) << answer.dump();
    return answer.contains("ok") && answer["ok"].is_number_unsigned() ? answer["ok"].get<std::uint32_t>() : 0;
  }
  // A 1 by 1 image whose first channel is shade, so images made with different shades can be told
  // apart when read back.
  std::uint32_t small_image(std::uint8_t shade = 7) {
    return make("image:new", {{"rgba", std::vector<int>{shade, 2, 3, 255}}, {"width", 1}, {"height", 1}});
  }
  // These build the exact answer text; for example, ok(true) is {"ok":true} and err("x") is
  // {"err":"x"}.
  static std::string err(const std::string& text) { return json{{"err", text}}.dump(); }
  static std::string ok(const json& value) { return json{{"ok", value}}.dump(); }
  // The application's data directory under the test home, the only place image:from_path and
  // opener:reveal_item_in_dir accept.
  static std::filesystem::path app_data() { return test_home() / "data" / "com.tarnwick.zelka-desktop"; }
};

// One row of a command table: the command name, its arguments and the exact envelope text
// expected.
struct Case {
  std::string cmd;
  json args;
  std::string expected;
};

// Runs each row through call and reports the command and arguments on a mismatch; call is passed
// in because the helper that sends it is a fixture member.
void expect_table(const std::vector<Case>& cases,
                  const std::function<std::string(const std::string&, const json&)>& call) {
  for (const Case& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.expected) << c.cmd << " " << c.args.dump();
}

// --- paths ---------------------------------------------------------------

TEST_F(Builtins, PathsAnswerExactly) {
  // The test home holds home, data, config, cache, state and runtime subdirectories, onto which
  // the resolved directories map, as the expected paths show.
  const std::string h = test_home().string();
  // The user's special directories come from the desktop's own list.
  {
    // Writes the user-dirs file in the test config directory so document, download and picture
    // resolve under home. No video entry is written, so video is reported as unknown.
    std::ofstream dirs(test_home() / "config" / "user-dirs.dirs");
    dirs << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_PICTURES_DIR=\"$HOME/Pics\"\n";
  }
  // GLib caches the special directories, so the cache is reloaded to pick up the file just
  // written.
  g_reload_user_special_dirs_cache();
  const std::string cwd = std::filesystem::current_path().string();
  // A 100000-character name checks that basename handles a name that long.
  const std::string long_name(100000, 'x');
  // Rules fixed by this table: appLog is logs under appData, and a relative path given to
  // resolve_directory is normalized under the directory. normalize keeps a trailing slash, drops
  // ".." above the root and keeps leading ".." on relative paths. join skips empty parts and does
  // not restart at an absolute part, so a, /b/, ../c gives a/c. resolve restarts at each absolute
  // part and starts relative input at the current directory.
  std::vector<Case> cases = {
      {"path:resolve_directory", {{"directory", "home"}}, ok(h + "/home")},
      {"path:resolve_directory", {{"directory", "data"}}, ok(h + "/data")},
      {"path:resolve_directory", {{"directory", "localData"}}, ok(h + "/data")},
      {"path:resolve_directory", {{"directory", "config"}}, ok(h + "/config")},
      {"path:resolve_directory", {{"directory", "cache"}}, ok(h + "/cache")},
      {"path:resolve_directory", {{"directory", "state"}}, ok(h + "/state")},
      {"path:resolve_directory", {{"directory", "runtime"}}, ok(h + "/runtime")},
      {"path:resolve_directory", {{"directory", "font"}}, ok(h + "/data/fonts")},
      {"path:resolve_directory", {{"directory", "executable"}}, ok(h + "/home/.local/bin")},
      {"path:resolve_directory", {{"directory", "document"}}, ok(h + "/home/Docs")},
      {"path:resolve_directory", {{"directory", "download"}}, ok(h + "/home/Downloads")},
      {"path:resolve_directory", {{"directory", "picture"}}, ok(h + "/home/Pics")},
      {"path:resolve_directory",
       {{"directory", "video"}},
       err("path:resolve_directory: the video directory is not known on this system")},
      {"path:resolve_directory", {{"directory", "appData"}}, ok(h + "/data/com.tarnwick.zelka-desktop")},
      {"path:resolve_directory", {{"directory", "appLocalData"}}, ok(h + "/data/com.tarnwick.zelka-desktop")},
      {"path:resolve_directory", {{"directory", "appConfig"}}, ok(h + "/config/com.tarnwick.zelka-desktop")},
      {"path:resolve_directory", {{"directory", "appCache"}}, ok(h + "/cache/com.tarnwick.zelka-desktop")},
      {"path:resolve_directory", {{"directory", "appLog"}}, ok(h + "/data/com.tarnwick.zelka-desktop/logs")},
      {"path:resolve_directory",
       {{"directory", "appData"}, {"path", "a/../b.json"}},
       ok(h + "/data/com.tarnwick.zelka-desktop/b.json")},
      {"path:resolve_directory",
       {{"directory", "nowhere"}},
       err("path:resolve_directory: unknown directory \"nowhere\"; the directories are: home, data, localData, "
           "config, cache, state, executable, font, runtime, temp, desktop, document, download, picture, audio, "
           "video, public, template, appData, appLocalData, appConfig, appCache, appLog")},
      {"path:resolve_directory", json::object(),
       err("invalid args `directory` for command `path:resolve_directory`: command path:resolve_directory missing "
           "required key directory")},
      {"path:resolve_directory",
       {{"directory", 3}},
       err("invalid args `directory` for command `path:resolve_directory`: expected a string")},
      {"path:normalize", {{"path", "/a//b/./c/../d/"}}, ok("/a/b/d/")},
      {"path:normalize", {{"path", "/../.."}}, ok("/")},
      {"path:normalize", {{"path", "../a/../../b"}}, ok("../../b")},
      {"path:normalize", {{"path", ""}}, ok(".")},
      {"path:normalize", {{"path", "a/.."}}, ok(".")},
      {"path:join", {{"paths", {"a", "", "/b/", "../c"}}}, ok("a/c")},
      {"path:join", {{"paths", json::array()}}, ok(".")},
      {"path:join",
       {{"paths", {"a", 1}}},
       err("invalid args `paths` for command `path:join`: expected an array of strings")},
      {"path:join",
       {{"paths", "a"}},
       err("invalid args `paths` for command `path:join`: expected an array of strings")},
      {"path:resolve", {{"paths", {"/x", "y", "/z/w", "../v/"}}}, ok("/z/v")},
      {"path:resolve", {{"paths", {"a", "b"}}}, ok(cwd + "/a/b")},
      {"path:dirname", {{"path", "/a/b/c"}}, ok("/a/b")},
      {"path:dirname", {{"path", "/a//b//"}}, ok("/a")},
      {"path:dirname", {{"path", "/a"}}, ok("/")},
      {"path:dirname", {{"path", "a"}}, ok(".")},
      {"path:dirname", {{"path", "///"}}, ok("/")},
      {"path:dirname", {{"path", ""}}, ok(".")},
      {"path:extname", {{"path", "/a/b.tar.gz"}}, ok(".gz")},
      {"path:extname", {{"path", "a."}}, ok(".")},
      {"path:extname", {{"path", "/a/.bashrc"}}, ok("")},
      {"path:extname", {{"path", "a.b/c"}}, ok("")},
      {"path:extname", {{"path", ".."}}, ok("")},
      {"path:basename", {{"path", "/a/b.txt/"}}, ok("b.txt")},
      {"path:basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, ok("b")},
      {"path:basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ok(".txt")},
      {"path:basename", {{"path", "/"}}, ok("")},
      {"path:basename",
       {{"path", "/a/b"}, {"ext", 5}},
       err("invalid args `ext` for command `path:basename`: expected a string")},
      {"path:is_absolute", {{"path", "/a"}}, ok(true)},
      {"path:is_absolute", {{"path", "a/b"}}, ok(false)},
      {"path:is_absolute", {{"path", ""}}, ok(false)},
      {"path:is_absolute", json::object(),
       err("invalid args `path` for command `path:is_absolute`: command path:is_absolute missing required key path")},
      {"path:basename", {{"path", "/d/" + long_name}}, ok(long_name)},
  };
  expect_table(cases, [&](const std::string& cmd, const json& args) { return call(cmd, args); });
}

// --- images --------------------------------------------------------------

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& rgba, int width, int height, const char* type) {
  // Wraps the RGBA bytes as an 8-bit pixbuf with alpha and rows of width*4 bytes, then has
  // gdk-pixbuf encode it in the named format. g_bytes_new copies the data, and the pixbuf takes
  // its own reference, so ours is dropped at once.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // On failure the GError message is streamed, and buffer stays empty, giving an empty vector.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr))
      << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  // The encoded buffer belongs to the caller and is freed once copied into the vector.
  g_free(buffer);
  return out;
}

// Computes the CRC-32 that PNG chunks carry, bit by bit with no table. (0u - (crc & 1u)) is all
// ones when the low bit is set and zero otherwise, so the constant is XORed in only for a set bit.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header claims width x height pixels, with almost no data.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  // The eight-byte signature every PNG file starts with.
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends n as four bytes, most significant first, the order PNG uses for lengths, sizes and
  // CRCs.
  auto be32 = [&](std::vector<std::uint8_t>& v, std::uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(n >> s));
  };
  // A chunk is the body length, then the type and body, then a CRC computed over the type and body
  // only, not over the length.
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& body) {
    be32(out, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    be32(out, crc32(typed.data(), typed.size()));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  // Five one-byte fields follow the two sizes to complete the header body.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // The data chunk is only a few bytes, far less than an image of the claimed size needs. The size
  // error the tests expect can therefore only come from checking the header's sizes, not from
  // decoding pixels.
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

TEST_F(Builtins, ImagesFromPixelsAndEncodedBytesReadBackExactly) {
  // 3 x 2 pixels, each channel different; fully opaque, as ICO and PNG keep it.
  std::vector<std::uint8_t> rgba;
  // Pixel i is (10i, 200-i, i, 255), so each pixel differs from the others and a swapped channel
  // or pixel order shows in the readback.
  for (int i = 0; i < 6; ++i)
    rgba.insert(rgba.end(), {std::uint8_t(10 * i), std::uint8_t(200 - i), std::uint8_t(i), 255});
  const std::uint32_t raw = make("image:new", {{"rgba", rgba}, {"width", 3}, {"height", 2}});
  EXPECT_EQ(call("image:size", {{"rid", raw}}), ok({{"height", 2}, {"width", 3}}));
  EXPECT_EQ(call("image:rgba", {{"rid", raw}}), ok(rgba));
  // PNG, ICO and BMP keep these opaque pixels exactly, so the decoded RGBA must equal the input.
  for (const char* type : {"png", "ico", "bmp"}) {
    const std::uint32_t id = make("image:from_bytes", {{"bytes", encode(rgba, 3, 2, type)}});
    EXPECT_EQ(call("image:size", {{"rid", id}}), ok({{"height", 2}, {"width", 3}})) << type;
    EXPECT_EQ(call("image:rgba", {{"rid", id}}), ok(rgba)) << type;
  }
  // A JPEG is lossy: only its size is exact; an image without alpha reads opaque.
  const std::uint32_t jpeg = make("image:from_bytes", {{"bytes", encode(rgba, 3, 2, "jpeg")}});
  EXPECT_EQ(call("image:size", {{"rid", jpeg}}), ok({{"height", 2}, {"width", 3}}));
  json pixels = call_json("image:rgba", {{"rid", jpeg}})["ok"];
  ASSERT_EQ(pixels.size(), 24u);
  // Indices 3, 7, and so on up to 23 are the alpha bytes of the six pixels.
  for (std::size_t i = 3; i < 24; i += 4) EXPECT_EQ(pixels[i], 255);
}

TEST_F(Builtins, BadImagesGetClearErrors) {
  // Argument types and ranges are checked first. The size limit comes before the byte count, since
  // an empty rgba at 16384 x 16384 gets the size message. That size passes the per-side limit but
  // is 268435456 pixels, over the total of 16777216. 8000 x 8000 is 64000000 pixels and fails the
  // same way.
  const std::vector<Case> cases = {
      {"image:new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       err("image:new: 1 x 1 pixels take 4 bytes of RGBA, but 3 were given")},
      {"image:new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       err("invalid args `rgba` for command `image:new`: expected an array of bytes (whole numbers 0 to 255)")},
      {"image:new",
       {{"rgba", {1, 2, 3, -1}}, {"width", 1}, {"height", 1}},
       err("invalid args `rgba` for command `image:new`: expected an array of bytes (whole numbers 0 to 255)")},
      {"image:new",
       {{"rgba", "abcd"}, {"width", 1}, {"height", 1}},
       err("invalid args `rgba` for command `image:new`: expected an array of bytes")},
      {"image:new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 0}, {"height", 1}},
       err("invalid args `width` for command `image:new`: expected a whole number from 1 to 16384")},
      {"image:new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 1.5}, {"height", 1}},
       err("invalid args `width` for command `image:new`: expected a positive whole number")},
      {"image:new",
       {{"rgba", {1, 2, 3, 4}}, {"height", 1}},
       err("invalid args `width` for command `image:new`: command image:new missing required key width")},
      // Huge sizes are refused before any pixel is allocated or read.
      {"image:new",
       {{"rgba", json::array()}, {"width", 16384}, {"height", 16384}},
       err("image:new: the image is 16384 x 16384 pixels; an image may have at most 16384 pixels on a side and "
           "16777216 pixels in all")},
      {"image:new",
       {{"rgba", json::array()}, {"width", 4000000000u}, {"height", 1}},
       err("invalid args `width` for command `image:new`: expected a whole number from 1 to 16384")},
      {"image:from_bytes",
       {{"bytes", {1, 2, 3, 4, 5}}},
       err("image:from_bytes: the bytes are not an image that can be read: Unrecognized image file format")},
      {"image:from_bytes",
       {{"bytes", json::array()}},
       err("image:from_bytes: the bytes are empty: there is no image in them")},
      {"image:from_bytes",
       {{"bytes", png_claiming(100000, 100000)}},
       err("image:from_bytes: the image is 100000 x 100000 pixels; an image may have at most 16384 pixels on a side "
           "and 16777216 pixels in all")},
      {"image:from_bytes",
       {{"bytes", png_claiming(8000, 8000)}},
       err("image:from_bytes: the image is 8000 x 8000 pixels; an image may have at most 16384 pixels on a side and "
           "16777216 pixels in all")},
      {"image:from_bytes", json::object(),
       err("invalid args `bytes` for command `image:from_bytes`: command image:from_bytes missing required key bytes")},
      {"image:size",
       {{"rid", 999999}},
       err("image:size: there is no resource with id 999999: it was never made or has been closed")},
      {"image:size", {{"rid", "1"}}, err("invalid args `rid` for command `image:size`: expected a resource id")},
      {"image:rgba", json::object(),
       err("invalid args `rid` for command `image:rgba`: command image:rgba missing required key rid")},
      {"resources:close",
       {{"rid", -1}},
       err("invalid args `rid` for command `resources:close`: expected a resource id")},
  };
  expect_table(cases, [&](const std::string& cmd, const json& args) { return call(cmd, args); });
  // None of the refused calls may leave a resource behind in the window.
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

// Paths are judged after resolving ".." and links, and only results inside the data directory are
// read. A path outside gets the same refusal whether or not it exists, while a missing file inside
// gets a read error.
TEST_F(Builtins, ImagesFromPathsOnlyInsideTheApplicationsDataDirectory) {
  std::filesystem::create_directories(app_data() / "pics");
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  const std::vector<std::uint8_t> png = encode(rgba, 2, 1, "png");
  auto write = [&](const std::filesystem::path& p) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  };
  write(app_data() / "pics" / "in.png");
  write(test_home() / "home" / "out.png");
  // One link to a file outside and one to a directory outside, both placed inside the data
  // directory.
  std::filesystem::create_symlink(test_home() / "home" / "out.png", app_data() / "pics" / "link.png");
  std::filesystem::create_symlink(test_home() / "home", app_data() / "home-link");

  const std::uint32_t id = make("image:from_path", {{"path", (app_data() / "pics" / "in.png").string()}});
  EXPECT_EQ(call("image:rgba", {{"rid", id}}), ok(rgba));
  // Through ".." to the same file is still inside.
  make("image:from_path", {{"path", (app_data() / "pics" / ".." / "pics" / "in.png").string()}});

  auto refused = [](const std::string& p) {
    return err("image:from_path: " + p +
               " is not in the application's data directory: a page may read images only "
               "from there");
  };
  const std::string data = app_data().string();
  const std::string outside = (test_home() / "home" / "out.png").string();
  // The refusals include a link inside that points out, a file under a linked directory, a
  // relative path, the empty path, the data directory itself, and a sibling that only shares its
  // name as a prefix.
  const std::vector<std::string> refusals = {
      outside,
      data + "/../../home/out.png",
      data + "/pics/link.png",
      data + "/home-link/out.png",
      (test_home() / "home" / "missing.png").string(),  // no hint whether it exists
      "/etc/passwd",
      "pics/in.png",
      "",
      data,
      data + "-other/in.png",
  };
  for (const std::string& p : refusals) EXPECT_EQ(call("image:from_path", {{"path", p}}), refused(p));
  // A missing file inside the directory passes the scope check and fails on reading, with the
  // system's error text.
  EXPECT_EQ(call("image:from_path", {{"path", data + "/pics/missing.png"}}),
            err("image:from_path: " + data + "/pics/missing.png cannot be read: No such file or directory"));
  EXPECT_EQ(call("image:from_path", {{"path", 1}}),
            err("invalid args `path` for command `image:from_path`: expected a string"));
}

// --- resources -----------------------------------------------------------

TEST_F(Builtins, ClosedResourcesAreGone) {
  const std::uint32_t a = small_image(1);
  const std::uint32_t b = small_image(2);
  EXPECT_NE(a, b);
  // Closing answers ok(null); closing the same id again is an error, and the other image is
  // unaffected.
  EXPECT_EQ(call("resources:close", {{"rid", a}}), ok(nullptr));
  const std::string gone =
      "there is no resource with id " + std::to_string(a) + ": it was never made or has been closed";
  EXPECT_EQ(call("image:size", {{"rid", a}}), err("image:size: " + gone));
  EXPECT_EQ(call("resources:close", {{"rid", a}}), err(gone));
  // b was made with shade 2, so its one pixel reads back as 2, 2, 3, 255.
  EXPECT_EQ(call("image:rgba", {{"rid", b}}), ok({2, 2, 3, 255}));
  // Ids are not reused.
  EXPECT_GT(small_image(), b);
  // Two live resources remain: b and the image just made.
  EXPECT_EQ(shell_->resources().count("main"), 2u);
}

// Resources are counted per window label. A reload drops the old page's resources, and so does
// destroying the window.
TEST_F(Builtins, AReloadedPageHoldsNothingOfTheOldOne) {
  const std::uint32_t id = small_image();
  small_image();
  EXPECT_EQ(shell_->resources().count("main"), 2u);
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_loaded(view()));
  EXPECT_EQ(shell_->resources().count("main"), 0u);
  EXPECT_EQ(call("image:size", {{"rid", id}}), err("image:size: there is no resource with id " + std::to_string(id) +
                                                   ": it was never made or has been closed"));
  // The reloaded page can make resources again, starting from a count of zero.
  small_image();
  EXPECT_EQ(shell_->resources().count("main"), 1u);
  // And a window that goes away lets go of its page's resources.
  gtk_widget_destroy(GTK_WIDGET(window()));
  pump_pending();
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

// The loop runs past the limit. Exactly 10000 images are made before image:new refuses with a
// message giving the count, and a reload frees them all.
TEST_F(Builtins, APageCannotHoldResourcesWithoutBound) {
  // The page makes them in a loop until the shell refuses.
  const std::string result = run_js(view(), R"(
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(
        JSON.stringify({cmd, args})));
    let made = 0, last = null;
    for (let i = 0; i < 10005; ++i) {
      const answer = await call('image:new', {rgba: [1, 2, 3, 4], width: 1, height: 1});
      if (answer.err) { last = answer.err; break; }
      made++;
    }
    return {made, last};
  )");
  EXPECT_EQ(json::parse(result),
            json({{"made", 10000},
                  {"last", "image:new: the page holds 10000 resources, the most it may: close some first"}}));
  EXPECT_EQ(shell_->resources().count("main"), 10000u);
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_loaded(view()));
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

// --- application events ----------------------------------------------------

TEST_F(Builtins, AppListenersHearTheLookChange) {
  // Replaces window.__zelkaIpc with an object whose emit records each event, so events the shell
  // delivers to the page collect in window.__got.
  ASSERT_EQ(run_js(view(),
                   "window.__got = []; window.__zelkaIpc = { emit(name, payload) {"
                   " window.__got.push([name, payload]); } }; return true;"),
            "true");
  // got reads the record back as a JSON string, so comparisons are on text.
  auto got = [&] { return json::parse(run_js(view(), "return JSON.stringify(window.__got);")).get<std::string>(); };
  GtkSettings* settings = gtk_settings_get_default();
  // Two listeners are registered for the same event, yet the record below holds one entry per
  // change, not one per listener.
  const std::uint32_t id = make("app:register_listener", {{"event", "theme-changed"}});
  make("app:register_listener", {{"event", "theme-changed"}});
  // Setting GTK's dark preference yields theme-changed with "dark", and clearing it yields
  // "light".
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ASSERT_TRUE(pump_until([&] { return got() != "[]"; }));
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  ASSERT_TRUE(pump_until([&] { return got().size() > 30; }));
  EXPECT_EQ(got(), R"([["theme-changed",{"theme":"dark"}],["theme-changed",{"theme":"light"}]])");

  // Removing the same id twice fails the second time, naming the id.
  EXPECT_EQ(call("app:remove_listener", {{"id", id}}), ok(nullptr));
  EXPECT_EQ(call("app:remove_listener", {{"id", id}}),
            err("app:remove_listener: there is no application listener with id " + std::to_string(id)));
  const std::vector<Case> cases = {
      {"app:register_listener",
       {{"event", "exit"}},
       err("app:register_listener: unknown application event \"exit\"; the application's events are: theme-changed")},
      {"app:register_listener", json::object(),
       err("invalid args `event` for command `app:register_listener`: command app:register_listener missing required "
           "key event")},
      {"app:remove_listener",
       {{"id", "1"}},
       err("invalid args `id` for command `app:remove_listener`: expected a listener id")},
  };
  expect_table(cases, [&](const std::string& cmd, const json& args) { return call(cmd, args); });

  // A reloaded page holds no listener of the page before it.
  const std::uint32_t kept = make("app:register_listener", {{"event", "theme-changed"}});
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_loaded(view()));
  // After the reload, the id of a listener made by the old page is unknown.
  EXPECT_EQ(call("app:remove_listener", {{"id", kept}}),
            err("app:remove_listener: there is no application listener with id " + std::to_string(kept)));
}

// --- the file manager, and the inspector ----------------------------------

// A session bus of the test's own, up before GTK first looks for one.
class PrivateSessionBus : public ::testing::Environment {
 public:
  // g_test_dbus_up starts a private bus and points the session bus address at it; DISPLAY and
  // XDG_RUNTIME_DIR are saved first and put back afterwards.
  void SetUp() override {
    // Bringing the bus up unsets DISPLAY and XDG_RUNTIME_DIR, which the
    // window and the tests still need.
    std::vector<std::pair<const char*, std::string>> kept;
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"}) {
      if (const char* value = g_getenv(name)) kept.emplace_back(name, value);
    }
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    for (const auto& [name, value] : kept) g_setenv(name, value.c_str(), TRUE);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};
// Registered during static initialization so the bus is up before any test runs; gtest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// A file manager on the session bus that records what it was asked to show.
class FakeFileManager {
 public:
  // Connects to the private session bus, exports ShowItems at the file manager's object path, then
  // claims the file manager's bus name so calls to it reach this object.
  FakeFileManager() {
    connection_ = connect_to_session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // The vtable is static because GDBus keeps a pointer to it while the object is registered.
    // self is this fake, passed as user data below; each URI in a call is appended to shown and an
    // empty reply is returned.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.emplace_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // Asks the bus for the file manager's name; a null reply means the claim failed and the shell
    // would not find this fake.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(reply, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // Unregisters the object and closes the connection, which gives up the claimed name, so later
  // calls find no file manager on the bus.
  ~FakeFileManager() {
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Each URI the shell asked to show, in order.
  std::vector<std::string> shown;

 private:
  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
};

TEST_F(Builtins, RevealShowsAFileOfTheDataDirectoryInTheFileManager) {
  std::filesystem::create_directories(app_data() / "files");
  std::ofstream(app_data() / "files" / "a b.txt") << "x";
  std::ofstream(test_home() / "home" / "secret.txt") << "x";
  const std::string data = app_data().string();
  {
    // The fake lives only in this block, so later calls find no file manager.
    FakeFileManager manager;
    EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", data + "/files/a b.txt"}}), ok(nullptr));
    EXPECT_EQ(manager.shown, std::vector<std::string>{"file://" + data + "/files/a%20b.txt"});
    std::lock_guard lock(opened_mutex_);
    // While the file manager answers, nothing goes through the opener.
    EXPECT_TRUE(opened_.empty());
  }
  // Without a file manager on the bus the folder opens instead.
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", data + "/files/a b.txt"}}), ok(nullptr));
  {
    std::lock_guard lock(opened_mutex_);
    EXPECT_EQ(opened_, std::vector<std::string>{"file://" + data + "/files"});
  }
  // Revealing a file in a folder named fail gets the opener's "no application handles it" failure,
  // reported as "Failed to reveal".
  std::filesystem::create_directories(app_data() / "fail");
  std::ofstream(app_data() / "fail" / "f") << "x";
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", data + "/fail/f"}}),
            err("Failed to reveal " + data + "/fail/f: no application handles it"));

  const std::string secret = (test_home() / "home" / "secret.txt").string();
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", secret}}),
            err("opener:reveal_item_in_dir: " + secret +
                " is not in the application's data directory: a page may reveal only files there"));
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", data + "/../../home/secret.txt"}}),
            err("opener:reveal_item_in_dir: " + data +
                "/../../home/secret.txt is not in the application's data directory: a page may reveal only files "
                "there"));
  EXPECT_EQ(call("opener:reveal_item_in_dir", {{"path", data + "/none"}}),
            err("opener:reveal_item_in_dir: " + data + "/none cannot be read: No such file or directory"));
  EXPECT_EQ(call("opener:reveal_item_in_dir", json::object()),
            err("invalid args `path` for command `opener:reveal_item_in_dir`: command opener:reveal_item_in_dir "
                "missing required key path"));
}

// Toggling devtools turns developer extras on and shows the inspector, and toggling again hides it
// and turns extras off. The waits pump the main loop until the inspector's view appears or goes.
TEST_F(Builtins, DevtoolsToggleWebKitsInspector) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view());
  WebKitSettings* settings = webkit_web_view_get_settings(view());
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_EQ(call("webview:toggle_devtools"), ok(nullptr));
  EXPECT_TRUE(pump_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
  EXPECT_EQ(call("webview:toggle_devtools"), ok(nullptr));
  EXPECT_TRUE(pump_until([&] { return webkit_web_inspector_get_web_view(inspector) == nullptr; }));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
}

}  // namespace
}  // namespace zelka::testing
