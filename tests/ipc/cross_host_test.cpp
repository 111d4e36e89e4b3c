// The same calls through both hosts of the IPC router: the real window (a
// WebKit view under Xvfb, in this process) and the dev bridge (the built
// program, over loopback HTTP). Each host starts from an empty data
// directory, so every answer must agree byte for byte.

#include <curl/curl.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devbridge_process.h"
#include "shell/gui_fixture.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

class CrossHost : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    bridge_ = RunningBridge::start(bridge_dir_ / "data");
    ASSERT_NE(bridge_, nullptr);
  }
  void TearDown() override {
    if (bridge_) {
      const int status = bridge_->terminate();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge_->output();
    }
    ShellFixture::TearDown();
  }

  // Every message at once through the window; the envelopes in order.
  std::vector<std::string> window_all_at_once(const std::vector<std::string>& messages) {
    const std::string all = json(messages).dump();
    const std::string result = run_js(view(), R"(
      const ipc = window.webkit.messageHandlers.ipc;
      return await Promise.all(JSON.parse(message).map((text) => ipc.postMessage(text)));
    )",
                                      &all);
    return json::parse(result, nullptr, false).get<std::vector<std::string>>();
  }

  // Every message at once through the bridge, one connection each, posted
  // with libcurl as a browser would. Every call must be answered: a
  // connection that fails is a fault of the bridge.
  std::vector<std::string> bridge_all_at_once(const std::vector<std::string>& messages) {
    const std::string url = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/ipc";
    std::vector<std::future<std::optional<std::string>>> pending;
    for (const std::string& text : messages) {
      pending.push_back(std::async(std::launch::async, [url, text] { return curl_post(url, text); }));
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      std::optional<std::string> answer = pending[i].get();
      EXPECT_TRUE(answer.has_value()) << "no answer to call " << i << ": " << messages[i].substr(0, 120);
      out.push_back(answer.value_or(""));
    }
    return out;
  }

  // The answer's body; none when the connection failed.
  static std::optional<std::string> curl_post(const std::string& url, const std::string& body) {
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* to) {
          static_cast<std::string*>(to)->append(data, size * count);
          return size * count;
        });
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return std::nullopt;
    return answer;
  }

  TempDir bridge_dir_;
  std::unique_ptr<RunningBridge> bridge_;
};

// Calls whose answers depend on nothing but the call and what came before.
std::vector<std::string> table() {
  const std::string pad(100 * 1024, 'x');  // read on a worker in either host
  const auto call = [](const std::string& cmd, const json& args) { return json{{"cmd", cmd}, {"args", args}}.dump(); };
  return {
      // Good calls of the program and of the router's own built-ins.
      R"({"cmd":"get_conversations"})",
      R"({"cmd":"get_conversations","args":null})",
      call("get_conversations", {{"pad", pad}}),
      R"({"cmd":"get_active_conversation_id","args":{}})",
      R"({"cmd":"get_setup_status"})",
      R"({"cmd":"get_settings"})",
      R"({"cmd":"get_api_key"})",
      call("event:listen", {{"event", "model-download-progress"}}),
      call("event:listen", {{"event", "model-download-done"}}),
      call("event:unlisten", {{"event", "model-download-progress"}, {"id", 1}}),
      call("event:unlisten", {{"event", "never-listened"}, {"id", 77}}),
      call("event:emit", {{"event", "page-said"}, {"payload", {{"text", "hi"}}}}),
      call("event:emit_to", {{"target", "nowhere"}, {"event", "page-said"}}),
      // Argument errors and failures of the program's commands.
      call("switch_conversation", json::object()),
      call("switch_conversation", {{"conversationId", 5}}),
      call("switch_conversation", {{"conversationId", "a/b"}}),
      call("switch_conversation", {{"conversationId", "missing"}}),
      call("rename_conversation", {{"conversationId", "missing"}, {"title", "t"}}),
      call("save_message", {{"conversationId", "x"}, {"role", "user"}, {"content", "c"}, {"images", {1}}}),
      call("event:listen", json::object()),
      call("event:listen", {{"event", "a b"}}),
      call("event:unlisten", {{"event", "x"}, {"id", -1}}),
      // Malformed messages.
      "not json",
      "",
      "[1,2]",
      R"("get_conversations")",
      R"({"cmd":5})",
      R"({"args":{}})",
      R"({"cmd":"get_conversations","args":[1]})",
      "{\"cmd\":\"get_conversations\",\"args\":{\"pad\":\"" + pad,
      // Unknown names.
      R"({"cmd":"nope"})",
      R"({"cmd":"Get_conversations"})",
      R"({"cmd":"get_conversations "})",
      R"({"cmd":""})",
      call("nope", {{"pad", pad}}),
      // Built-ins the permission set refuses (the window carries out every granted
      // one, which the dev bridge, having no window, does not).
      R"({"cmd":"window:close"})",
      call("window:set_title", {{"title", "pwned"}}),
      call("fs:read_text_file", {{"path", "/etc/passwd"}}),
      R"({"cmd":"shell:execute"})",
      call("window:close", {{"pad", pad}}),
      R"({"cmd":"tray:set_show_menu_on_left_click"})",
      R"({"cmd":"tray:destroy"})",
  };
}

TEST_F(CrossHost, TheSameCallsGetTheSameAnswers) {
  std::size_t checked = 0;
  for (const std::string& message : table()) {
    const std::string from_window = post(message);
    const HttpAnswer from_bridge = bridge_->post_ipc(message);
    EXPECT_EQ(from_bridge.status, 200);
    EXPECT_EQ(from_window, from_bridge.body) << message.substr(0, 120);
    // Every answer is an envelope: one of "ok" and "err".
    const json parsed = json::parse(from_window, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.size() == 1 && (parsed.contains("ok") || parsed.contains("err")))
        << from_window.substr(0, 120);
    ++checked;
  }
  EXPECT_EQ(checked, table().size());
}

TEST_F(CrossHost, FiftyCallsInFlightGetTheSameAnswers) {
  const std::vector<std::string> kinds = {
      R"({"cmd":"get_conversations"})",
      R"({"cmd":"get_setup_status"})",
      R"({"cmd":"get_active_conversation_id"})",
      R"({"cmd":"switch_conversation"})",
      R"({"cmd":"nope"})",
      "not json",
      R"({"cmd":"window:close"})",
      R"({"cmd":"tray:destroy"})",
      R"({"cmd":"event:unlisten","args":{"event":"x","id":9}})",
      "{\"cmd\":\"get_conversations\",\"args\":{\"pad\":\"" + std::string(70 * 1024, 'y') + "\"}}",
  };
  std::vector<std::string> messages;
  for (int i = 0; i < 50; ++i) messages.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);

  const std::vector<std::string> from_window = window_all_at_once(messages);
  const std::vector<std::string> from_bridge = bridge_all_at_once(messages);
  ASSERT_EQ(from_window.size(), messages.size());
  ASSERT_EQ(from_bridge.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(from_window[i], from_bridge[i]) << messages[i].substr(0, 120);
  }
  // The calls of each kind got one answer between them, in both hosts.
  for (std::size_t i = kinds.size(); i < messages.size(); ++i) EXPECT_EQ(from_window[i], from_window[i % kinds.size()]);
  EXPECT_TRUE(pump_until([&] { return shell_->pending_calls() == 0; }));
}

}  // namespace
}  // namespace zelka::testing
