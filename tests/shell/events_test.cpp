// Events from the program and from the page reach the page's listeners, and
// stop once a listener is removed.

#include <thread>

#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Each test starts with a live shell whose page records, in window.__got, every event the native
// side emits into it.
class Events : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // If the base SetUp stopped on a fatal assertion, such as having no display, there is no
    // usable view to run the hook script in.
    if (HasFatalFailure()) return;
    // The page's event hook, recording what the native side delivers.
    ASSERT_EQ(run_js(view(),
                     "window.__got = []; window.__zelkaIpc = { emit(name, payload) {"
                     " window.__got.push([name, payload]); } }; return true;"),
              "true");
  }

  // Serialised in the page: objects keep the key order the page saw.
  std::string received() {
    // run_js hands back the script's result as JSON, and JSON.stringify already made that a
    // string, so parsing once yields the page-side JSON text, whose key order the page decided.
    return json::parse(run_js(view(), "return JSON.stringify(window.__got);")).get<std::string>();
  }
  bool received_count(std::size_t n) {
    // ">= n" makes this a polling predicate for pump_until, which is true once at least n
    // deliveries have arrived.
    return json::parse(run_js(view(), "return window.__got.length;")).get<std::size_t>() >= n;
  }
  void emit_from_worker(const std::string& event, const std::string& payload) {
    // The event is sent from a separate thread, as a background worker would; join returns only
    // after send_event does, so capturing by reference is sound, while delivery to the page is
    // still awaited with pump_until.
    std::thread([&] { core_->send_event(event, payload); }).join();
  }
};

TEST_F(Events, ProgramEventsReachListenersUntilUnlisten) {
  // A successful listen answers with an unsigned listener id under "ok", which unlisten needs
  // later.
  const json listened = call_json("event:listen", {{"event", "model-download-progress"}});
  ASSERT_TRUE(listened["ok"].is_number_unsigned()) << listened;
  const std::uint32_t id = listened["ok"];
  const json sentinel = call_json("event:listen", {{"event", "sentinel-done"}});
  ASSERT_TRUE(sentinel["ok"].is_number_unsigned()) << sentinel;
  // Two listens get different ids.
  EXPECT_NE(sentinel["ok"], listened["ok"]);

  emit_from_worker("model-download-progress", R"({"downloaded":512,"percent":50.0,"total":1024})");
  // Nobody listens to this one: it is not delivered.
  emit_from_worker("sidecar-download-error", R"({"error":"boom"})");
  ASSERT_TRUE(pump_until([&] { return received_count(1); }));

  // Unlisten needs both the event name and the id returned by listen.
  EXPECT_EQ(call("event:unlisten", {{"event", "model-download-progress"}, {"id", id}}), R"({"ok":null})");
  emit_from_worker("model-download-progress", R"({"downloaded":1024,"percent":100.0,"total":1024})");
  // Delivered in order: once the sentinel is in, anything before it would be too.
  emit_from_worker("sentinel-done", R"({"path":"/x","size":3})");
  // Two deliveries are expected: the first progress event and the sentinel; the progress sent
  // after unlisten must be absent.
  ASSERT_TRUE(pump_until([&] { return received_count(2); }));
  // 50.0 comes back as 50 because the page's JSON text renders an integral number without a
  // fraction.
  EXPECT_EQ(received(), R"([["model-download-progress",{"downloaded":512,"percent":50,"total":1024}],)"
                        R"(["sentinel-done",{"path":"/x","size":3}]])");
}

TEST_F(Events, PageEmitsReachListeners) {
  ASSERT_TRUE(call_json("event:listen", {{"event", "page-said"}})["ok"].is_number());
  // nlohmann::json keeps object keys sorted, so "n" precedes "text" in what is sent and what
  // arrives; the markup in the text is delivered unchanged as data.
  EXPECT_EQ(call("event:emit", {{"event", "page-said"}, {"payload", {{"text", "</script><b>"}, {"n", 1}}}}),
            R"({"ok":null})");
  EXPECT_EQ(call("event:emit_to", {{"target", "main"}, {"event", "page-said"}, {"payload", "to main"}}),
            R"({"ok":null})");
  // emit_to an unknown target still answers ok but delivers nothing.
  EXPECT_EQ(call("event:emit_to", {{"target", "nowhere"}, {"event", "page-said"}, {"payload", "lost"}}),
            R"({"ok":null})");
  // An emit without a payload reaches listeners with null.
  EXPECT_EQ(call("event:emit", {{"event", "page-said"}}), R"({"ok":null})");
  // Three deliveries: the plain emit, the emit_to "main" and the payload-less emit.
  ASSERT_TRUE(pump_until([&] { return received_count(3); }));
  EXPECT_EQ(received(), R"([["page-said",{"n":1,"text":"</script><b>"}],["page-said","to main"],["page-said",null]])");
}

TEST_F(Events, BadEventCallsAreRefused) {
  // Each case pairs a raw message with the exact envelope expected, covering a missing key, a
  // wrong type, disallowed characters in event names and missing or negative listener ids.
  const std::pair<json, std::string> cases[] = {
      {json{{"cmd", "event:listen"}},
       R"({"err":"invalid args `event` for command `event:listen`: command event:listen missing required key event"})"},
      {json{{"cmd", "event:listen"}, {"args", {{"event", 3}}}},
       R"({"err":"invalid args `event` for command `event:listen`: expected a string"})"},
      {json{{"cmd", "event:listen"}, {"args", {{"event", "a b"}}}},
       R"({"err":"invalid args `event` for command `event:listen`: event names hold only letters, digits, \"-\", \"/\", \":\" and \"_\""})"},
      {json{{"cmd", "event:listen"}, {"args", {{"event", "x\");alert(1);(\""}}}},
       R"({"err":"invalid args `event` for command `event:listen`: event names hold only letters, digits, \"-\", \"/\", \":\" and \"_\""})"},
      {json{{"cmd", "event:unlisten"}, {"args", {{"event", "x"}}}},
       R"({"err":"invalid args `id` for command `event:unlisten`: expected a listener id"})"},
      {json{{"cmd", "event:unlisten"}, {"args", {{"event", "x"}, {"id", -1}}}},
       R"({"err":"invalid args `id` for command `event:unlisten`: expected a listener id"})"},
      // Removing what was never there is fine.
      {json{{"cmd", "event:unlisten"}, {"args", {{"event", "x"}, {"id", 999}}}}, R"({"ok":null})"},
  };
  // post sends the message as written, so calls without "args" can be exercised too.
  for (const auto& [message, envelope] : cases) EXPECT_EQ(post(message.dump()), envelope) << message;
}

TEST_F(Events, PayloadsThatAreNotJsonAreDropped) {
  ASSERT_TRUE(call_json("event:listen", {{"event", "x"}})["ok"].is_number());
  // This payload is not valid JSON, so it is dropped rather than placed into the page; only the
  // later "fine" arrives.
  emit_from_worker("x", "1); window.__got.push(['injected', 1]); (2");
  emit_from_worker("x", "\"fine\"");
  ASSERT_TRUE(pump_until([&] { return received_count(1); }));
  EXPECT_EQ(received(), R"([["x","fine"]])");
}

}  // namespace
}  // namespace zelka::testing
