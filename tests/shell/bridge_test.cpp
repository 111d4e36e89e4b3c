// The IPC bridge in a real WebKit view: calls from the page reach the
// program's commands and the shell's built-ins and settle exactly once.

#include <thread>

#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Bridge adds nothing of its own; its tests use ShellFixture's window, view and the call,
// call_json, post and run_js helpers as they are.
class Bridge : public ShellFixture {};

// Walks one conversation through create, save, switch, rename and delete, checking the exact
// envelope text the page receives at each step.
TEST_F(Bridge, ConversationCommandsAnswerThePage) {
  // A fresh fixture starts with no conversations and no active one.
  EXPECT_EQ(call("get_conversations"), R"({"ok":[]})");
  EXPECT_EQ(call("get_active_conversation_id"), R"({"ok":null})");

  const json created = call_json("create_conversation", {{"title", "Trip to Oslo"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const json row = created["ok"];
  const std::string id = row["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(row["title"], "Trip to Oslo");
  // A new conversation carries equal creation and update times.
  EXPECT_EQ(row["createdAt"], row["updatedAt"]);
  // A typed record keeps its declared field order on the way to the page.
  EXPECT_EQ(call("get_active_conversation_id"), (json{{"ok", id}}.dump()));

  EXPECT_EQ(call("save_message", {{"conversationId", id}, {"role", "user"}, {"content", "Hi there"}}),
            R"({"ok":null})");
  // Non-ASCII text, escaped quotes, images and thinking must all round-trip through storage
  // unchanged.
  EXPECT_EQ(call("save_message", {{"conversationId", id},
                                  {"role", "agent"},
                                  {"content", "Hello \u00e9 \"quoted\""},
                                  {"images", json::array({"data:image/png;base64,AAAA"})},
                                  {"thinking", "let me think"}}),
            R"({"ok":null})");
  // The turns come back in the order they were saved. The user turn, saved without images or
  // thinking, has no such keys at all rather than null values.
  EXPECT_EQ(call("switch_conversation", {{"conversationId", id}}),
            "{\"ok\":[{\"role\":\"user\",\"content\":\"Hi there\"},{\"role\":\"agent\",\"content\":\"Hello \u00e9 "
            "\\\"quoted\\\"\",\"images\":[\"data:image/png;base64,AAAA\"],\"thinking\":\"let me think\"}]}");

  EXPECT_EQ(call("rename_conversation", {{"conversationId", id}, {"title", "Oslo"}}), R"({"ok":null})");
  const json listed = call_json("get_conversations");
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["title"], "Oslo");
  EXPECT_EQ(listed["ok"][0]["id"], id);
  // Rows come out as "id", "title", "createdAt", "updatedAt".
  const std::string text = call("get_conversations");
  // find returns the first occurrence; with one row each key appears once, so comparing positions
  // checks the field order.
  EXPECT_LT(text.find("\"id\""), text.find("\"title\""));
  EXPECT_LT(text.find("\"title\""), text.find("\"createdAt\""));
  EXPECT_LT(text.find("\"createdAt\""), text.find("\"updatedAt\""));

  // After the delete the active id is null again, so deleting the active conversation also clears
  // the active selection.
  EXPECT_EQ(call("delete_conversation", {{"conversationId", id}}), R"({"ok":null})");
  EXPECT_EQ(call("get_conversations"), R"({"ok":[]})");
  EXPECT_EQ(call("get_active_conversation_id"), R"({"ok":null})");
}

// Malformed calls are answered with {"err": text}. Argument errors name the field and the command,
// unknown names are echoed exactly (including case and trailing space), and problems with the
// envelope itself start with "invalid IPC message".
TEST_F(Bridge, ErrorsReachThePageAsTheirText) {
  const std::pair<json, std::string> cases[] = {
      {json{{"cmd", "switch_conversation"}, {"args", json::object()}},
       "invalid args `conversationId` for command `switch_conversation`: command switch_conversation missing "
       "required key conversationId"},
      {json{{"cmd", "switch_conversation"}, {"args", {{"conversationId", 5}}}},
       "invalid args `conversationId` for command `switch_conversation`: invalid type: integer `5`, expected a "
       "string"},
      {json{{"cmd", "switch_conversation"}, {"args", {{"conversationId", "a/b"}}}},
       "Failed to read conversation a/b: invalid conversation id"},
      {json{{"cmd", "save_message"},
            {"args", {{"conversationId", "x"}, {"role", "user"}, {"content", "c"}, {"images", json::array({1})}}}},
       "invalid args `images` for command `save_message`: invalid type: integer `1`, expected a string"},
      {json{{"cmd", "Get_Conversations"}}, "unknown command Get_Conversations"},
      {json{{"cmd", "get_conversations "}}, "unknown command get_conversations "},
      {json{{"cmd", ""}}, "unknown command "},
      {json{{"cmd", "get_conversations"}, {"args", json::array()}}, "invalid IPC message: \"args\" must be an object"},
      {json{{"cmd", 7}}, "invalid IPC message: \"cmd\" must name a command"},
      {json{{"args", json::object()}}, "invalid IPC message: \"cmd\" must name a command"},
      {json::array({"get_conversations"}), "invalid IPC message: expected an object with \"cmd\" and \"args\""},
      {json("get_conversations"), "invalid IPC message: expected an object with \"cmd\" and \"args\""},
  };
  // post sends raw text as the page would, so each message is dumped first, and the whole answer
  // envelope is compared as text.
  for (const auto& [message, error] : cases) {
    EXPECT_EQ(post(message.dump()), (json{{"err", error}}.dump())) << message;
  }
  // Text that does not parse gets one fixed message however far parsing got, including the empty
  // string and objects or arrays cut short.
  for (const char* text : {"{not json", "", "{\"cmd\":\"get_conversations\"", "[1,"}) {
    EXPECT_EQ(post(text), R"({"err":"invalid IPC message: not valid JSON"})") << text;
  }
  // A value that is not text at all.
  EXPECT_EQ(run_js(view(), "return await window.webkit.messageHandlers.ipc.postMessage({cmd: 'get_conversations'});"),
            json(json{{"err", "invalid IPC message: expected the call as JSON text"}}.dump()).dump());
}

TEST_F(Bridge, BuiltinsAreCheckedAgainstThePermissionSet) {
  // The expected values follow the fixture's setup: name, version, identifier and a 900 by 700
  // main window. Process commands pass the permission set but are refused because no program is in
  // scope. Reveal passes the set but is refused for paths outside the data directory.
  const std::pair<json, std::string> cases[] = {
      {json{{"cmd", "app:name"}}, R"({"ok":"zelka-desktop"})"},
      {json{{"cmd", "app:version"}}, R"({"ok":"0.1.0"})"},
      {json{{"cmd", "app:identifier"}}, R"({"ok":"com.tarnwick.zelka-desktop"})"},
      {json{{"cmd", "app:shell_version"}}, R"({"ok":"0.1.0"})"},
      {json{{"cmd", "window:title"}}, R"({"ok":"Zelka Desktop"})"},
      {json{{"cmd", "window:inner_size"}}, R"({"ok":{"height":700,"width":900}})"},
      {json{{"cmd", "window:is_maximized"}}, R"({"ok":false})"},
      {json{{"cmd", "window:is_resizable"}}, R"({"ok":true})"},
      {json{{"cmd", "window:is_decorated"}}, R"({"ok":true})"},
      {json{{"cmd", "window:is_closable"}}, R"({"ok":true})"},
      {json{{"cmd", "window:get_all_windows"}}, R"({"ok":["main"]})"},
      {json{{"cmd", "webview:get_all_webviews"}}, R"({"ok":[{"label":"main","windowLabel":"main"}]})"},
      // The view fills the window.
      {json{{"cmd", "webview:webview_position"}}, R"({"ok":{"x":0,"y":0}})"},
      {json{{"cmd", "webview:webview_size"}}, R"({"ok":{"height":700,"width":900}})"},
      // Outside the set: refused, naming the command.
      {json{{"cmd", "window:set_title"}, {"args", {{"title", "pwned"}}}},
       R"({"err":"command window:set_title is not allowed: the window's permission set holds no entry for it"})"},
      {json{{"cmd", "window:close"}},
       R"({"err":"command window:close is not allowed: the window's permission set holds no entry for it"})"},
      {json{{"cmd", "fs:read_text_file"}, {"args", {{"path", "/etc/passwd"}}}},
       R"({"err":"command fs:read_text_file is not allowed: the window's permission set holds no entry for it"})"},
      // In the set, and carried out: every granted family is built in the window.
      {json{{"cmd", "tray:get_by_id"}, {"args", {{"id", "none"}}}}, R"({"ok":null})"},
      // Near a granted name, but not in the set.
      {json{{"cmd", "tray:set_show_menu_on_left_click"}},
       R"({"err":"command tray:set_show_menu_on_left_click is not allowed: the window's permission set holds no entry for it"})"},
      // In the set, and limited to the application's data directory.
      {json{{"cmd", "opener:reveal_item_in_dir"}, {"args", {{"path", "/tmp"}}}},
       R"({"err":"opener:reveal_item_in_dir: /tmp is not in the application's data directory: a page may reveal only files there"})"},
      // The process commands are granted with no program in scope.
      {json{{"cmd", "process:spawn"}, {"args", {{"program", "sh"}, {"args", {"-c", "touch /tmp/x"}}}}},
       R"({"err":"process:spawn: program sh is not allowed: no program is in scope"})"},
      {json{{"cmd", "process:run"}, {"args", {{"program", "/bin/true"}}}},
       R"({"err":"process:run: program /bin/true is not allowed: no program is in scope"})"},
      {json{{"cmd", "process:run"}}, R"({"err":"process:run: no program is allowed"})"},
  };
  // Each message is posted as raw text and compared with the whole envelope it must produce.
  for (const auto& [message, envelope] : cases) EXPECT_EQ(post(message.dump()), envelope) << message;
  // The refused window:set_title call must have left the real GTK window title as it was.
  EXPECT_STREQ(gtk_window_get_title(window()), "Zelka Desktop");
}

// open_url takes https, http, mailto and tel URLs and refuses file, javascript, ftp and a URL
// containing a space. An allowed URL whose opening fails still reaches the opener and gives a
// "Failed to open" error.
TEST_F(Bridge, TheOpenerOpensOnlyItsScope) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://example.com/docs?a=1", R"({"ok":null})"},
      {"http://127.0.0.1:9379/v1/status", R"({"ok":null})"},
      {"mailto:someone@example.com", R"({"ok":null})"},
      {"tel:+15555550100", R"({"ok":null})"},
      {"https://fail.example.com/", R"({"err":"Failed to open https://fail.example.com/: no application handles it"})"},
      {"file:///etc/passwd",
       R"({"err":"opener:open_url: the URL file:///etc/passwd is not allowed by the opener's scope"})"},
      {"javascript:alert(1)",
       R"({"err":"opener:open_url: the URL javascript:alert(1) is not allowed by the opener's scope"})"},
      {"ftp://example.com/f",
       R"({"err":"opener:open_url: the URL ftp://example.com/f is not allowed by the opener's scope"})"},
      {"https://exa mple.com/",
       R"({"err":"opener:open_url: the URL https://exa mple.com/ is not allowed by the opener's scope"})"},
  };
  for (const auto& [url, envelope] : cases) EXPECT_EQ(call("opener:open_url", {{"url", url}}), envelope) << url;
  // A non-string url is an argument error; naming a program under "with" is refused even for an
  // allowed URL.
  EXPECT_EQ(call("opener:open_url", {{"url", 5}}),
            R"({"err":"invalid args `url` for command `opener:open_url`: expected a string"})");
  EXPECT_EQ(call("opener:open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}),
            R"({"err":"opener:open_url: opening with a chosen program is not allowed"})");
  // opened_ is guarded by opened_mutex_ and lists, in order, every URL handed to the opener.
  // Refused URLs and the "with" call must be absent, while the failing URL is present.
  std::lock_guard lock(opened_mutex_);
  EXPECT_EQ(opened_,
            (std::vector<std::string>{"https://example.com/docs?a=1", "http://127.0.0.1:9379/v1/status",
                                      "mailto:someone@example.com", "tel:+15555550100", "https://fail.example.com/"}));
}

TEST_F(Bridge, LargeCallsArriveWhole) {
  const std::string id = call_json("create_conversation")["ok"]["id"];
  // Megabytes of base64 are parsed off the main thread; the answer is the same.
  const std::string image = "data:image/png;base64," + std::string(3 * 1024 * 1024, 'Q');
  EXPECT_EQ(call("save_message", {{"conversationId", id}, {"role", "user"}, {"content", "big"}, {"images", {image}}}),
            R"({"ok":null})");
  const json turns = call_json("switch_conversation", {{"conversationId", id}});
  ASSERT_EQ(turns["ok"].size(), 1u);
  // The stored image comes back byte for byte the same.
  EXPECT_EQ(turns["ok"][0]["images"][0], image);
  // A 100 KiB message cut off before its closing quote and braces must fail as invalid JSON and
  // not be partly acted on.
  const std::string broken = "{\"cmd\":\"save_message\",\"args\":{\"x\":\"" + std::string(100 * 1024, 'a');
  EXPECT_EQ(post(broken), R"({"err":"invalid IPC message: not valid JSON"})");
  // A large padded call to a refused command is still checked against the permission set and
  // refused by name, so size does not change the outcome.
  EXPECT_EQ(post(json{{"cmd", "window:close"}, {"args", {{"pad", std::string(100 * 1024, 'b')}}}}.dump()),
            R"({"err":"command window:close is not allowed: the window's permission set holds no entry for it"})");
}

// Fifty-one calls are posted without awaiting each one. Promise.all keeps their order, so the
// expected array lists one answer per call in posting order.
TEST_F(Bridge, ManyCallsAtOnceEachSettleOnce) {
  const std::string result = run_js(view(), R"(
    const ipc = window.webkit.messageHandlers.ipc;
    const calls = [];
    for (let i = 0; i < 50; i++) {
      calls.push(ipc.postMessage(JSON.stringify({cmd: i % 2 ? 'app:name' : 'get_active_conversation_id'})));
    }
    calls.push(ipc.postMessage(JSON.stringify({cmd: 'nope'})));
    return await Promise.all(calls);
  )");
  json expected = json::array();
  // Odd i sends app:name and even i asks for the active id, mirroring the ternary in the script.
  for (int i = 0; i < 50; ++i) expected.push_back(i % 2 ? R"({"ok":"zelka-desktop"})" : R"({"ok":null})");
  expected.push_back(R"({"err":"unknown command nope"})");
  EXPECT_EQ(result, expected.dump());
  // The stand-in page's own call at load may still be on its way back.
  EXPECT_TRUE(pump_until([&] { return shell_->pending_calls() == 0; }));
}

// test_drop's handler ends without answering; the page still gets a fixed error instead of a
// promise that never settles.
TEST_F(Bridge, ACallWhoseHandlerNeverAnswersStillSettles) {
  EXPECT_EQ(call("test_drop"), R"({"err":"the command ended without an answer"})");
  // The stand-in page's own call at load may still be on its way back.
  EXPECT_TRUE(pump_until([&] { return shell_->pending_calls() == 0; }));
}

// test_hold keeps the call's answerer, which take_held hands to the test. The test answers after a
// reload and again after the window is destroyed, each time from another thread, and checks that
// the shell's pending count returns to zero.
TEST_F(Bridge, AnswersForAPageThatWentAwayAreHarmless) {
  // A call is pending while the page reloads.
  run_js(view(), "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'test_hold'})); return 1;");
  ASSERT_TRUE(pump_until([&] { return has_held(); }));
  std::optional<ipc::Answerer> first = take_held();
  // Reloading while the call is held replaces the page that made it.
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_loaded(view()));
  // The answer is given from a separate thread joined at once, so it is in flight while the page
  // that asked is already gone.
  std::thread([&] { first->answer(ipc::Answer::value("1")); }).join();
  ASSERT_TRUE(pump_until([&] { return shell_->pending_calls() == 0; }));
  // A new call afterwards still works, so the stale answer left the bridge usable.
  EXPECT_EQ(call("app:name"), R"({"ok":"zelka-desktop"})");

  // Another is pending while the window is destroyed.
  run_js(view(), "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'test_hold'})); return 1;");
  ASSERT_TRUE(pump_until([&] { return has_held(); }));
  std::optional<ipc::Answerer> second = take_held();
  // Destroying the GTK window clears the shell's web view for "main", checked below, while the
  // second call is still held.
  gtk_widget_destroy(GTK_WIDGET(window()));
  pump_pending();
  EXPECT_EQ(shell_->window("main")->web_view(), nullptr);
  std::thread([&] { second->answer(ipc::Answer::error("late")); }).join();
  ASSERT_TRUE(pump_until([&] { return shell_->pending_calls() == 0; }));

  // Events for a window that is gone go nowhere.
  std::thread([&] { core_->send_event("model-download-progress", "{}"); }).join();
  pump_pending();
}

// The whole shell is destroyed while an answer is held. Answering afterwards and then releasing
// the answerer must not touch the freed shell.
TEST_F(Bridge, AnswersAfterTheShellIsGoneAreHarmless) {
  run_js(view(), "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'test_hold'})); return 1;");
  ASSERT_TRUE(pump_until([&] { return has_held(); }));
  std::optional<ipc::Answerer> held = take_held();
  shell_.reset();
  std::thread([&] { held->answer(ipc::Answer::value("null")); }).join();
  // Releasing the answerer after it has answered, with the shell gone, is the second step that
  // must be harmless.
  held.reset();
  pump_pending();
}

}  // namespace
}  // namespace zelka::testing
