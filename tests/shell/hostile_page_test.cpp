// A page that attacks the shell from the real window: deep messages, menus
// that fan out, floods of long calls, images over the budget, subscriptions
// without end. Every call is answered, and the window lives on to answer a
// plain call after each.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>

#include "app_core/task_pool.h"
#include "gui_fixture.h"
#include "ipc/router.h"
#include "shell/image.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Builds the exact envelope text the shell sends, so tests can compare strings; each envelope has
// one key, so key order never matters.
std::string ok(const json& value) { return json{{"ok", value}}.dump(); }
std::string err(const std::string& text) { return json{{"err", text}}.dump(); }

// Linux lists one entry per thread of this process under /proc/self/task, so the count of entries
// is the thread count.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A PNG of `side` x `side` black pixels: small encoded, large decoded.
std::vector<std::uint8_t> black_png(int side) {
  // No alpha channel at 8 bits per sample means 3 bytes per decoded pixel. A uniform fill of 0
  // (black) compresses to a small PNG.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  gdk_pixbuf_fill(pixbuf, 0);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer),
                                reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

class HostilePage : public ShellFixture {
 protected:
  // The window still answers: a built-in on the main thread, a command of the
  // program on a worker, and the page's own script.
  void expect_alive(const std::string& after) {
    // Checks three paths at once: window:title runs on the main thread, get_settings runs on a
    // worker (has_key is false with the fixture's fresh data directory), and the page script
    // evaluates 6 * 7.
    EXPECT_EQ(call("window:title"), ok("Zelka Desktop")) << "after " << after;
    EXPECT_EQ(call("get_settings"), ok({{"has_key", false}})) << "after " << after;
    EXPECT_EQ(run_js(view(), "return 6 * 7;"), "42") << "after " << after;
  }

  void reload() {
    // A reload replaces the page; tests use it to check that what the old page made goes away with
    // it.
    webkit_web_view_reload(view());
    ASSERT_TRUE(wait_loaded(view()));
  }

  // Runs `body` in the page with `call(cmd, args)` at hand, which resolves
  // with the envelope as an object.
  json in_page(const std::string& body) {
    // `call` parses the string that postMessage resolves with. json::parse with exceptions off
    // yields a discarded value instead of throwing when run_js returns error text, and the ASSERTs
    // that follow then fail with a readable dump.
    const std::string result = run_js(view(), R"(
      const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(
          JSON.stringify({cmd, args})));
    )" + body);
    return json::parse(result, nullptr, false);
  }
};

std::string too_deep(std::size_t depth) {
  return err("invalid IPC message: arrays and objects nested " + std::to_string(depth) +
             " deep; a message may nest them at most 128 deep");
}

TEST_F(HostilePage, DeepMessagesAreRefusedBeforeAnythingWalksThem) {
  // 100,000 and 1,000,000 levels are far beyond the 128 allowed; each case must still get its
  // exact refusal.
  for (const std::size_t depth : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The reported depth counts the message's own containers: the top object and args add 2; an
    // `options` object adds a third. So payload and args nest depth + 2, and options fields nest
    // depth + 3.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cmd":"event:emit","args":{"event":"e","payload":)" + deep + "}}", too_deep(depth + 2)},
        {R"({"cmd":"menu:new","args":{"kind":"Menu","options":{"items":)" + deep + "}}}", too_deep(depth + 3)},
        {R"({"cmd":"menu:new","args":{"kind":"MenuItem","options":{"text":)" + deep + "}}}", too_deep(depth + 3)},
        {R"({"cmd":"tray:new","args":{"options":{"menu":)" + deep + "}}}", too_deep(depth + 3)},
        {R"({"cmd":"process:spawn","args":{"program":"sh","args":)" + deep + "}}", too_deep(depth + 2)},
        {R"({"cmd":"save_message","args":{"conversationId":"c","images":)" + deep + "}}", too_deep(depth + 2)},
    };
    for (const auto& [message, envelope] : cases) {
      // Only the first 60 characters are printed on failure, since the message itself runs to
      // megabytes.
      EXPECT_EQ(post(message), envelope) << message.substr(0, 60);
      expect_alive(message.substr(0, 60));
    }
  }
}

TEST_F(HostilePage, MenusThatExpandWithoutBoundAreNeverShown) {
  const std::string too_deep_menu = "the menu nests submenus more than 16 deep, the most a shown menu may";
  const std::string too_many =
      "the menu would show more than 2000 items, the most a shown menu may (a submenu counts "
      "in every place it appears)";
  struct Case {
    const char* name;
    int fan_out;
    int levels;
    std::string refusal;
  };
  // "2 x 40" and the 9990-long chain go past 16 levels. "100 x 5" stays within the depth bound but
  // would show 100^5 items, far over 2000, because a submenu shared by reference counts once in
  // each place it appears.
  const Case cases[] = {
      {"2 x 40", 2, 40, too_deep_menu},
      {"100 x 5", 100, 5, too_many},
      {"a chain of 9990", 1, 9990, too_deep_menu},
  };
  for (const Case& c : cases) {
    // Each submenu holds the one before it fan_out times.
    const json made = in_page(R"(
      let last = (await call('menu:new', {kind: 'MenuItem', options: {text: 'leaf'}})).ok.rid;
      for (let level = 0; level < )" +
                              std::to_string(c.levels) + R"(; ++level) {
        const answer = await call('menu:new', {kind: 'Submenu',
            options: {text: 'level ' + level, items: Array()" +
                              std::to_string(c.fan_out) + R"().fill(last)}});
        if (!answer.ok) return answer;
        last = answer.ok.rid;
      }
      return (await call('menu:new', {kind: 'Menu', options: {items: [last]}})).ok;
    )");
    // Building such menus is allowed; the bounds are enforced only when a menu is shown, so
    // creation must succeed and yield a rid.
    ASSERT_TRUE(made.contains("rid")) << c.name << ": " << made.dump();
    const std::uint32_t menu = made["rid"];
    // Each of the three ways to show a menu refuses with the same text, prefixed by its command
    // name.
    EXPECT_EQ(call("menu:set_as_window_menu", {{"rid", menu}}), err("menu:set_as_window_menu: " + c.refusal)) << c.name;
    EXPECT_EQ(call("menu:set_as_app_menu", {{"rid", menu}}), err("menu:set_as_app_menu: " + c.refusal)) << c.name;
    EXPECT_EQ(call("menu:popup", {{"rid", menu}}), err("menu:popup: " + c.refusal)) << c.name;
    expect_alive(c.name);
    reload();
    // After the reload, no resources are recorded for the "main" window, so the old page's menus
    // are gone.
    EXPECT_EQ(shell_->resources().count("main"), 0u);
    expect_alive(std::string(c.name) + " and a reload");
  }
  // The window closes as well, and takes what is left with it.
  const json chain = in_page(R"(
    let last = (await call('menu:new', {kind: 'MenuItem'})).ok.rid;
    for (let level = 0; level < 9990; ++level) {
      last = (await call('menu:new', {kind: 'Submenu', options: {items: [last]}})).ok.rid;
    }
    return last;
  )");
  // The chain is built again and never shown, so only destroying the window can release it.
  ASSERT_TRUE(chain.is_number()) << chain.dump();
  gtk_widget_destroy(GTK_WIDGET(window()));
  // The destroy handlers run from the main loop, so pending events are dispatched before the count
  // is read.
  pump_pending();
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

TEST_F(HostilePage, AShownMenuStaysWithinItsBounds) {
  // A chain at the depth bound is shown.
  const json made = in_page(R"(
    const leaf = (await call('menu:new', {kind: 'Submenu', options: {id: 'deepest', text: 'deepest'}})).ok.rid;
    let last = leaf;
    for (let level = 1; level < 16; ++level) {
      last = (await call('menu:new', {kind: 'Submenu', options: {text: 'level ' + level, items: [last]}})).ok.rid;
    }
    const menu = (await call('menu:new', {kind: 'Menu', options: {items: [last]}})).ok.rid;
    const item = (await call('menu:new', {kind: 'MenuItem', options: {text: 'one more'}})).ok.rid;
    const wide = (await call('menu:new', {kind: 'Submenu', options: {items: Array(1000).fill(item)}})).ok.rid;
    return {leaf, menu, item, wide};
  )");
  // The leaf plus 15 wrapping levels nests exactly 16 submenus, the depth bound, so showing the
  // menu succeeds.
  ASSERT_TRUE(made.contains("menu")) << made.dump();
  EXPECT_EQ(call("menu:set_as_window_menu", {{"rid", made["menu"]}}), ok(nullptr));
  const auto items_of = [&](const json& rid) { return call_json("menu:items", {{"rid", rid}})["ok"].size(); };
  // What would take it past a bound is refused, and the menu stays as it was.
  const std::uint32_t one_deeper = call_json("menu:new", {{"kind", "Submenu"}})["ok"]["rid"];
  struct Refused {
    json into;
    json items;
    std::string refusal;
    std::size_t held;  // what `into` holds, before and after
  };
  // Appending `wide` twice adds 2000 shown items on top of the chain, which goes over 2000.
  // Appending `one_deeper` to the leaf goes one level past 16. `held` is the item count of `into`
  // before the append: 1 for the menu (just the chain) and 0 for the leaf.
  const Refused refused[] = {
      {made["menu"],
       {made["wide"], made["wide"]},
       "menu:append: the menu would show more than 2000 items, the most a shown menu may (a submenu counts in every "
       "place it appears)",
       1},
      {made["leaf"],
       {one_deeper},
       "menu:append: the menu nests submenus more than 16 deep, the most a shown menu may",
       0},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(call("menu:append", {{"rid", r.into}, {"items", r.items}}), err(r.refusal));
    // A refused append leaves the target unchanged, so its item count is the same before and
    // after.
    EXPECT_EQ(items_of(r.into), r.held);
    expect_alive(r.refusal);
  }
  // One wide submenu fits.
  EXPECT_EQ(call("menu:append", {{"rid", made["menu"]}, {"items", {made["wide"]}}}), ok(nullptr));
  // Within them, changes go on as before.
  EXPECT_EQ(call("menu:append", {{"rid", made["leaf"]}, {"items", {made["item"]}}}), ok(nullptr));
  EXPECT_EQ(items_of(made["leaf"]), 1u);
  EXPECT_EQ(call("menu:set_text", {{"rid", made["item"]}, {"text", "renamed"}}), ok(nullptr));
  expect_alive("a full menu");
  reload();
  expect_alive("a full menu and a reload");
}

TEST_F(HostilePage, APagesImagesShareOneBudget) {
  const auto bytes_of = [](int side) { return json(black_png(side)); };
  const json big = bytes_of(4096);  // 16 Mi pixels, half the budget, decoded on a worker
  const json small = bytes_of(16);
  // json(vector<uint8_t>) is an array with one number per byte, so size() is the encoded length of
  // the PNG.
  ASSERT_GT(big.size(), 32u * 1024);
  // Where the shell lets a page read images from.
  const std::filesystem::path dir = test_home() / "data" / "com.tarnwick.zelka-desktop" / "hostile";
  std::filesystem::create_directories(dir);
  {
    std::ofstream file(dir / "big.png", std::ios::binary);
    const auto raw = black_png(4096);
    file.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  const std::string budget = std::to_string(shell::kMaxPagePixels);
  // Builds the exact refusal text for a square image of `side`, given the pixels still left in the
  // budget.
  const auto over = [&](const std::string& cmd, int side, std::int64_t left) {
    return err(cmd + ": the image is " + std::to_string(side) + " x " + std::to_string(side) +
               " pixels, more than the " + std::to_string(left) + " pixels left of the " + budget +
               " that a page's images may hold in all: close some images first");
  };
  const json first = call_json("image:from_bytes", {{"bytes", big}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_TRUE(call_json("image:from_bytes", {{"bytes", small}}).contains("ok"));
  // With the budget at twice 4096 x 4096, this leaves 16,776,960 pixels, fewer than the 16,777,216
  // that a third big image needs.
  const std::int64_t left = shell::kMaxPagePixels - 4096 * 4096 - 16 * 16;
  // Bytes, a file on disk and a blank image all draw on the same page budget, so each is refused
  // the same way.
  const std::pair<std::pair<std::string, json>, std::string> cases[] = {
      {{"image:from_bytes", {{"bytes", big}}}, over("image:from_bytes", 4096, left)},
      {{"image:from_path", {{"path", (dir / "big.png").string()}}}, over("image:from_path", 4096, left)},
      {{"image:new", {{"width", 4096}, {"height", 4096}}}, over("image:new", 4096, left)},
  };
  for (const auto& [command, envelope] : cases) {
    EXPECT_EQ(call(command.first, command.second), envelope) << command.first;
    expect_alive(command.first);
  }
  // Up to the budget exactly, and then nothing more.
  const int rest = 4096 - 1;
  // 4095 x 4095 is 16,769,025 pixels, which fits in the 16,776,960 left; afterwards 7,935 pixels
  // remain.
  const json filled = call_json("image:from_bytes", {{"bytes", bytes_of(rest)}});
  ASSERT_TRUE(filled.contains("ok")) << filled.dump().substr(0, 200);
  const std::int64_t after = left - static_cast<std::int64_t>(rest) * rest;
  ASSERT_LT(after, 4096 * 2);
  // 4096 x 2 asks for 8,192 pixels against the 7,935 left. The refusal must be about the budget,
  // even though rgba is empty.
  EXPECT_EQ(call("image:new", {{"width", 4096}, {"height", 2}, {"rgba", json::array()}}),
            err("image:new: the image is 4096 x 2 pixels, more than the " + std::to_string(after) +
                " pixels left of the " + budget + " that a page's images may hold in all: close some images first"));
  // Closing gives back what an image held; a reload gives back everything.
  EXPECT_EQ(call("resources:close", {{"rid", first["ok"]}}), ok(nullptr));
  // Closing the first big image returns its 16,777,216 pixels, so the same image read from disk
  // fits again.
  EXPECT_TRUE(call_json("image:from_path", {{"path", (dir / "big.png").string()}}).contains("ok"));
  reload();
  // After the reload nothing is held, so two big images fit, which fills half the budget each.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(call_json("image:from_bytes", {{"bytes", big}}).contains("ok")) << i;
  expect_alive("a full budget");
}

TEST_F(HostilePage, SubscriptionsGoWithThePageAndAreBounded) {
  record_events("model-download-progress");
  // The old page's subscription to the progress event must not outlive it; only the marker is
  // expected in the new page's record.
  reload();
  // The new page never listened to the old page's event.
  record_events("marker");
  core_->send_event("model-download-progress", R"({"percent":1})");
  core_->send_event("marker", "1");
  // Waits until the page has recorded something. If the progress event had reached the new page,
  // it would show up in the comparison below.
  ASSERT_TRUE(pump_until([&] { return got_events() != "[]"; }));
  EXPECT_EQ(got_events(), R"([["marker",1]])");

  // Tries 10005 times and stops at the first refusal, returning how many subscriptions succeeded
  // and that refusal's text.
  const json flood = in_page(R"(
    let made = 0, last = null;
    for (let i = 0; i < 10005; ++i) {
      const answer = await call('event:listen', {event: 'flood'});
      if (answer.err) { last = answer.err; break; }
      made++;
    }
    return {made, last};
  )");
  // The marker's subscription is one of the page's.
  EXPECT_EQ(flood,
            json({{"made", ipc::Router::kMaxListenersPerPage - 1},
                  {"last", "event:listen: the page holds 10000 subscriptions, the most it may: end some first"}}));
  // 257 bytes is one over the name limit. This fails argument checks, with a different message
  // from the subscription count refusal.
  EXPECT_EQ(call("event:listen", {{"event", std::string(257, 'n')}}),
            err("invalid args `event` for command `event:listen`: an event name may be at most 256 bytes long"));
  expect_alive("a full set of subscriptions");
  reload();
  // After the reload the page holds no subscriptions, so listening succeeds again.
  EXPECT_TRUE(call_json("event:listen", {{"event", "flood"}}).contains("ok"));
  expect_alive("a reload");
}

TEST_F(HostilePage, AFloodOfLongCallsWaitsForBoundedWorkers) {
  const std::size_t before = thread_count();
  // The 5000 promises are kept on window.__blocked without awaiting them, so every call is in
  // flight at once.
  ASSERT_EQ(run_js(view(), R"(
    window.__blocked = [];
    for (let i = 0; i < 5000; ++i) {
      window.__blocked.push(window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'test_block'})));
    }
    return true;
  )"),
            "true");
  // The built-ins still run on the main thread while every worker waits.
  EXPECT_EQ(call("window:title"), ok("Zelka Desktop"));
  // Waiting calls must not each get a thread: the count may grow by at most the pool's worker
  // limit, plus an allowance of 32 for other threads.
  EXPECT_LE(thread_count(), before + TaskPool::kDefaultMaxWorkers + 32);
  // Releases every blocked worker at once through the shared future.
  unblock();
  // Every one of the 5000 queued calls is answered with ok null once the workers are free.
  EXPECT_EQ(run_js(view(), R"(
    const answers = await Promise.all(window.__blocked);
    return answers.filter((a) => a === '{"ok":null}').length;
  )"),
            "5000");
  expect_alive("5000 long calls");
  EXPECT_LE(thread_count(), before + TaskPool::kDefaultMaxWorkers + 32);
}

TEST_F(HostilePage, SmallerFaults) {
  // 1e300 is far outside the allowed coordinate range. %00 is a well-formed escape and is allowed
  // through, while %zz is not a valid escape and the opener's scope refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"window:monitor_from_point","args":{"x":1e300,"y":0}})",
       err("invalid args for command `window:monitor_from_point`: x and y must be from -1000000000 to 1000000000")},
      {R"({"cmd":"window:monitor_from_point","args":{"x":0,"y":-1e300}})",
       err("invalid args for command `window:monitor_from_point`: x and y must be from -1000000000 to 1000000000")},
      {R"({"cmd":"opener:open_url","args":{"url":"https://example.com/?q=%00"}})", ok(nullptr)},
      {R"({"cmd":"opener:open_url","args":{"url":"https://example.com/%zz"}})",
       err("opener:open_url: the URL https://example.com/%zz is not allowed by the opener's scope")},
  };
  for (const auto& [message, envelope] : cases) {
    EXPECT_EQ(post(message), envelope) << message;
    expect_alive(message);
  }
  // Made in the page: a NUL in the text from the test would end it on the way in.
  EXPECT_EQ(run_js(view(), R"(return await window.webkit.messageHandlers.ipc.postMessage(
                                  '{"cmd":"get_settings"}\u0000garbage');)"),
            json(err("invalid IPC message: not valid JSON")).dump());
  expect_alive("a message with bytes after its JSON");
  const json monitor = call_json("window:monitor_from_point", {{"x", 10}, {"y", 10}});
  EXPECT_TRUE(monitor.contains("ok")) << monitor.dump();
  // opened_ is guarded by its mutex. It must hold only the allowed URL, which shows that the
  // refused one never reached the opener.
  std::lock_guard lock(opened_mutex_);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/?q=%00"});
}

}  // namespace
}  // namespace zelka::testing
