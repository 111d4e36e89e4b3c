// The built dev bridge as a real child process: the answers a page gets
// through it, the files its commands leave in the data directory, the assets
// it serves, the events it streams and the requests it refuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_store.h"
#include "devbridge_process.h"
#include "ipc/builtin_args.h"
#include "ipc/message.h"
#include "ipc/permissions.h"
#include "servers.h"
#include "setup/sha256.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Bytes that differ from position to position, so a lost piece shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The i / 251 term adds one every 251 bytes, so byte i + 256 always differs from byte i. Example
  // with seed 1: byte 0 is 1, byte 1 is 132, and byte 251 is (32881 + 1 + 1) & 0xFF = 115.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
  return out;
}

// Each test gets a fresh temporary directory and a bridge using dir_/data. TearDown expects exit 0
// after SIGTERM, so a test that makes the bridge crash or hang fails there too.
class DevBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = RunningBridge::start(data_dir());
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(bridge_, nullptr);
  }
  void TearDown() override {
    // bridge_ is null only when start failed, which start has already reported.
    if (bridge_) {
      const int status = bridge_->terminate();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; output:\n"
                                                                 << bridge_->output();
    }
  }
  // Members are destroyed in reverse order, so bridge_ goes before dir_.
  fs::path data_dir() const { return dir_ / "data"; }

  TempDir dir_;
  std::unique_ptr<RunningBridge> bridge_;
};

TEST_F(DevBridge, AnswersWithTheWindowsEnvelopeAndTexts) {
  struct Case {
    std::string body;
    std::string envelope;  // the exact answer
  };
  // Every error answer is an object whose only member is "err" with the text.
  const auto err = [](const std::string& text) { return json{{"err", text}}.dump(); };
  // The expected texts come from the ipc functions themselves, so a case checks that the bridge
  // passes such a text through in the envelope, whatever its wording. The fourth case builds its
  // expected text from a message with another command name, so that text must not depend on the
  // name.
  const Case cases[] = {
      {"not json", err(ipc::Message::parse("not json").error)},
      {"[1,2]", err(ipc::Message::parse("[1,2]").error)},
      {R"({"cmd":5})", err(ipc::Message::parse(R"({"cmd":5})").error)},
      {R"({"cmd":"get_conversations","args":[1]})", err(ipc::Message::parse(R"({"args":[1],"cmd":"x"})").error)},
      {R"({"cmd":"get_conversations"})", R"({"ok":[]})"},
      {R"({"cmd":"get_conversations","args":null})", R"({"ok":[]})"},
      {R"({"cmd":"get_setup_status","args":{}})",
       R"({"ok":{"model_exists":false,"ready":false,"sidecar_exists":false}})"},
      {R"({"cmd":"get_active_conversation_id"})", R"({"ok":null})"},
      // Names are compared whole and case-sensitively, as in the window.
      {R"({"cmd":"Get_conversations"})", err(ipc::unknown_command_text("Get_conversations"))},
      {R"({"cmd":"get_conversations "})", err(ipc::unknown_command_text("get_conversations "))},
      {R"({"cmd":""})", err(ipc::unknown_command_text(""))},
      // Built-ins pass the window's permission check first.
      {R"({"cmd":"shell:execute"})", err(ipc::not_allowed_text("shell:execute"))},
      {R"({"cmd":"tray:new"})", err(ipc::unsupported_text("tray:new"))},
      {R"({"cmd":"event:listen","args":{}})", err(ipc::builtin_event_arg(json::object(), "event:listen").error())},
      {R"({"cmd":"event:listen","args":{"event":"a b"}})",
       err(ipc::builtin_event_arg(json{{"event", "a b"}}, "event:listen").error())},
      {R"({"cmd":"event:unlisten","args":{"event":"x","id":-1}})",
       err(ipc::builtin_listener_id_arg(json{{"id", -1}}, "event:unlisten").error())},
      {R"({"cmd":"event:unlisten","args":{"event":"x","id":77}})", R"({"ok":null})"},
  };
  // Every answer, error or not, must carry status 200 and a JSON content type; only the body
  // differs.
  for (const Case& c : cases) {
    const HttpAnswer answer = bridge_->post_ipc(c.body);
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.content_type, "application/json") << c.body;
    EXPECT_EQ(answer.body, c.envelope) << c.body;
  }
}

TEST_F(DevBridge, ArgumentErrorsOfTheProgramsCommandsComeThroughUnchanged) {
  // Both an absent conversationId and one of the wrong type must give an error that names the
  // field.
  for (const json& args : {json::object(), json{{"conversationId", 5}}}) {
    const json answer = bridge_->call("switch_conversation", args);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_NE(answer["err"].get<std::string>().find("conversationId"), std::string::npos) << answer;
  }
}

// A page's burst of calls, each with a large body, arrives faster than
// connections are accepted: every call must still reach its handler.
TEST_F(DevBridge, EveryCallOfABurstWithLargeBodiesIsAnswered) {
  // The 70 KiB pad sits in args, and the single call below pins the answer as the empty list
  // despite it.
  const std::string message = R"({"cmd":"get_conversations","args":{"pad":")" + std::string(70 * 1024, 'y') + R"("}})";
  const HttpAnswer alone = bridge_->post_ipc(message);
  ASSERT_EQ(alone.status, 200);
  ASSERT_EQ(alone.body, R"({"ok":[]})");
  // Three rounds of 150 concurrent calls; each call must give exactly the single call's answer.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<HttpAnswer>> calls;
    for (int i = 0; i < 150; ++i) {
      // Every future is read with get below, inside this scope, so message and bridge_ outlive the
      // calls that refer to them.
      calls.push_back(std::async(std::launch::async, [&] { return bridge_->post_ipc(message); }));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const HttpAnswer answer = calls[i].get();
      EXPECT_EQ(answer.status, 200) << "round " << round << ", call " << i;
      EXPECT_EQ(answer.body, alone.body) << "round " << round << ", call " << i;
    }
  }
}

TEST_F(DevBridge, ListenerIdsAreFreshForEverySubscription) {
  std::vector<std::uint64_t> ids;
  // One name is used twice, to show that a repeated subscription still gets a new id.
  for (const char* event : {"model-download-progress", "model-download-done", "model-download-progress"}) {
    const json answer = bridge_->call("event:listen", {{"event", event}});
    ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_number_unsigned()) << answer;
    ids.push_back(answer["ok"].get<std::uint64_t>());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  // Ending a subscription by an id that listen returned answers ok null.
  EXPECT_EQ(bridge_->call("event:unlisten", {{"event", "model-download-progress"}, {"id", ids[0]}}),
            json::parse(R"({"ok":null})"));
}

TEST_F(DevBridge, AConversationCreatedThroughIpcIsAFileInTheDataDirectory) {
  const json created = bridge_->call("create_conversation", {{"title", "Trip plans"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string id = created["ok"]["id"];
  // The id in the answer names the file conversations/<id>.json under the data directory.
  const fs::path file = data_dir() / "conversations" / (id + ".json");
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  const json stored = json::parse(read_file(file));
  EXPECT_EQ(stored["id"], id);
  EXPECT_EQ(stored["title"], "Trip plans");
  EXPECT_TRUE(stored["messages"].empty());

  // The file is read again only after save_message has answered, so the bridge must have written
  // it before replying.
  ASSERT_EQ(bridge_->call("save_message", {{"conversationId", id}, {"role", "user"}, {"content", "Where to?"}}),
            json::parse(R"({"ok":null})"));
  const json after = json::parse(read_file(file));
  ASSERT_EQ(after["messages"].size(), 1u);
  EXPECT_EQ(after["messages"][0]["content"], "Where to?");

  const json listed = bridge_->call("get_conversations");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  // Only the one conversation made here exists, since each test starts with an empty data
  // directory.
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], id);
}

TEST_F(DevBridge, ServesTheEmbeddedInterfaceByTheWindowsRules) {
  const assets::AssetStore store = assets::AssetStore::embedded();
  const std::string origin = "http://127.0.0.1:" + std::to_string(bridge_->port());
  // These include an encoded dot, a query, paths unknown to the store and encodings that are not
  // valid UTF-8. The bridge must return exactly what the embedded store's serve gives for each
  // target, with the same content type.
  for (const std::string target : {"/", "/index.html", "/logo%2Epng", "/favicon.png?size=32", "/_app/version.json",
                                   "/no/such/page", "/index", "/%E2%82%AC", "/%ff"}) {
    auto expected = store.serve(target);
    // serve must give something for every target here, unknown paths included.
    ASSERT_TRUE(expected) << target;
    const HttpAnswer answer = bridge_->get(target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_TRUE(answer.body == expected->view()) << target << " served something else than " << expected->key;
    EXPECT_EQ(answer.content_type, expected->content_type) << target;
    // The allowed origin is the address the request was sent to.
    EXPECT_EQ(answer.allow_origin, origin) << target;
  }
  // Opened under its other name, the page's origin is that one.
  const std::string other = "localhost:" + std::to_string(bridge_->port());
  EXPECT_EQ(bridge_->get("/", {{"Host", other}}).allow_origin, "http://" + other);
}

// Browsers accept compressed answers; the bridge sends every answer as it is
// (compressing a large conversation anew at every call took seconds).
TEST_F(DevBridge, AnswersUncompressedWhateverTheBrowserAccepts) {
  const json created = bridge_->call("create_conversation", json::object());
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string id = created["ok"]["id"];
  std::string text;
  // Builds a text of at least 200,000 bytes, so the switch_conversation answer is large.
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i) + " of a long answer\n";
  const json saved = bridge_->call("save_message", {{"conversationId", id}, {"role", "agent"}, {"content", text}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  const std::vector<std::pair<std::string, std::string>> accepts = {{"Accept-Encoding", "gzip, deflate, br"}};
  const HttpAnswer turns =
      bridge_->post_ipc(json{{"cmd", "switch_conversation"}, {"args", {{"conversationId", id}}}}.dump(), accepts);
  EXPECT_EQ(turns.status, 200);
  // An empty value means the answer carried no Content-Encoding header.
  EXPECT_EQ(turns.content_encoding, "");
  const json envelope = json::parse(turns.body, nullptr, false);
  ASSERT_TRUE(envelope.contains("ok")) << turns.body.substr(0, 200);
  // at(0) throws unless ok is a list with at least one entry; the text must come back unchanged.
  EXPECT_EQ(envelope["ok"].at(0)["content"], text);

  const assets::AssetStore store = assets::AssetStore::embedded();
  for (const std::string target : {"/", "/favicon.png"}) {
    const HttpAnswer asset = bridge_->get(target, accepts);
    EXPECT_EQ(asset.status, 200) << target;
    EXPECT_EQ(asset.content_encoding, "") << target;
    EXPECT_TRUE(asset.body == store.serve(target)->view()) << target;
  }
}

TEST(DevBridgeHooks, ServesTheHookScriptsAndNamesThemAtTheTopOfEveryPage) {
  TempDir dir;
  write_file(dir / "one.js", "window.one = 1;");
  write_file(dir / "two.js", "window.two = 2;");
  auto bridge = RunningBridge::start(
      dir / "data", {"--serve-hooks", (dir / "one.js").string(), "--serve-hooks", (dir / "two.js").string()});
  ASSERT_NE(bridge, nullptr);
  const HttpAnswer script = bridge->get("/__zelka-test-hooks.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  // Each file's text is followed by "\n;\n", in the order the flags were given.
  EXPECT_EQ(script.body, "window.one = 1;\n;\nwindow.two = 2;\n;\n");

  const std::string tag = "<script src=\"/__zelka-test-hooks.js\"></script>";
  const assets::AssetStore store = assets::AssetStore::embedded();
  // The index, also where it answers for a path of the page's own routing.
  for (const std::string target : {"/", "/index.html", "/no/such/page"}) {
    const HttpAnswer page = bridge->get(target);
    EXPECT_EQ(page.status, 200) << target;
    const std::size_t at = page.body.find(tag);
    ASSERT_NE(at, std::string::npos) << target;
    EXPECT_LT(at, page.body.find("<script", at + tag.size())) << target;
    // Nothing else differs.
    EXPECT_EQ(page.body.substr(0, at) + page.body.substr(at + tag.size()), store.serve(target)->view()) << target;
  }
  // What is not a page comes as it is.
  EXPECT_TRUE(bridge->get("/favicon.png").body == store.serve("/favicon.png")->view());
  // This test owns its bridge outside the fixture, so it checks the clean exit itself.
  const int status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bridge->output();
}

TEST_F(DevBridge, WithoutHooksNoPageNamesThem) {
  // Started without --serve-hooks, the index carries no hook tag.
  EXPECT_EQ(bridge_->get("/").body.find("__zelka-test-hooks"), std::string::npos);
  // The path is then just one more path of the page.
  EXPECT_TRUE(bridge_->get("/__zelka-test-hooks.js").body == assets::AssetStore::embedded().serve("/")->view());
}

TEST_F(DevBridge, RefusesRequestsNotAddressedToItself) {
  const std::string own = "127.0.0.1:" + std::to_string(bridge_->port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The first three name the bridge by its own address or as localhost. The rest name another
  // site, an opaque origin, another host, or the loopback address with another port.
  const Case cases[] = {
      {{}, 200},
      {{{"Origin", "http://" + own}}, 200},
      {{{"Host", "localhost:" + std::to_string(bridge_->port())}}, 200},
      // Another site's page in the same browser, or a name rebound to loopback.
      {{{"Origin", "http://example.com"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "example.com"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = bridge_->post_ipc(R"({"cmd":"create_conversation"})", c.headers);
    // The failure message shows the first header's value, or "plain" when there is none.
    EXPECT_EQ(answer.status, c.status) << (c.headers.empty() ? "plain" : c.headers[0].second);
    const json envelope = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(envelope.contains(c.status == 200 ? "ok" : "err")) << answer.body;
  }
  // Only the plain and the two own-name requests made a conversation.
  EXPECT_EQ(bridge_->call("get_conversations")["ok"].size(), 3u);
}

TEST_F(DevBridge, RefusesRequestsFromOtherSitesThatCarryNoOrigin) {
  const std::string own = "http://127.0.0.1:" + std::to_string(bridge_->port());
  // Another site's <img> or <script> sends no Origin, but its browser still
  // says where the request comes from. The event stream would hold its
  // connection thread for as long as that page likes.
  const std::vector<std::pair<std::string, std::string>> foreign[] = {
      {{"Referer", "http://example.com/page"}},
      {{"Referer", own + ".example.com/"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
  };
  for (const auto& headers : foreign) {
    // Each foreign header set is tried on the stream, the index and a static file, and then on IPC
    // below.
    for (const char* target : {"/events", "/", "/favicon.png"}) {
      EXPECT_EQ(bridge_->get(target, headers).status, 403) << target << " " << headers[0].second;
    }
    EXPECT_EQ(bridge_->post_ipc(R"({"cmd":"get_settings"})", headers).status, 403) << headers[0].second;
  }
  // The bridge's own pages, and an address typed into the browser.
  const std::vector<std::pair<std::string, std::string>> own_requests[] = {
      {{"Referer", own + "/"}, {"Sec-Fetch-Site", "same-origin"}},
      {{"Referer", own}},
      {{"Sec-Fetch-Site", "none"}},
  };
  for (const auto& headers : own_requests) {
    EXPECT_EQ(bridge_->get("/favicon.png", headers).status, 200) << headers[0].second;
    EXPECT_EQ(bridge_->post_ipc(R"({"cmd":"get_settings"})", headers).status, 200) << headers[0].second;
  }
}

// An address of this machine that is not loopback, if it has one.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  // Any failure of getifaddrs is treated as having no outside address.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // Skips interfaces that have no address or are not IPv4.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // Setting found ends the loop at the first such address.
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A connect to another address of this machine on the bridge's port must be refused outright
// (ECONNREFUSED), which shows nothing listens there.
TEST_F(DevBridge, IsNotReachableFromOutsideLoopback) {
  const auto address = outside_address();
  if (!address) GTEST_SKIP() << "this machine has no address besides loopback";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(bridge_->port()));
  ASSERT_EQ(inet_pton(AF_INET, address->c_str(), &to.sin_addr), 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  EXPECT_NE(rc, 0) << "connected through " << *address;
  EXPECT_EQ(error, ECONNREFUSED);
}

// The download service the bridge is pointed at with --download-base.
struct FileService {
  FileService() {
    // Each route answers with the fixed bytes below, in full, to every request.
    server.routes().Get("/models/desktop.litertlm", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model, "application/octet-stream");
    });
    server.routes().Get("/sidecar/linux/litert-sidecar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(sidecar, "application/octet-stream");
    });
    server.start();
  }
  // Different sizes and seeds make the two files differ, so a mix-up between them shows.
  std::string model = pattern(2'000'000, 1);
  std::string sidecar = pattern(50'000, 2);
  HttplibServer server;
};

bool has_event(const std::vector<StreamedEvent>& events, const std::string& name) {
  for (const auto& e : events) {
    if (e.name == name) return true;
  }
  return false;
}

std::vector<json> payloads(const std::vector<StreamedEvent>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events) {
    // json::parse throws if an event's data is not JSON.
    if (e.name == name) out.push_back(json::parse(e.data));
  }
  return out;
}

TEST(DevBridgeEvents, DownloadEventsReachAnEventsClient) {
  TempDir dir;
  FileService service;
  auto bridge = RunningBridge::start(
      dir / "data", {"--download-base", service.server.url(""), "--sidecar-sha256", sha256_hex(service.sidecar)});
  ASSERT_NE(bridge, nullptr);
  // The stream is connected before any subscription or download starts, so no event can be sent
  // before the client follows.
  EventsClient events(bridge->port());
  ASSERT_TRUE(events.wait_connected());
  for (const std::string key : {"model", "sidecar"}) {
    for (const char* what : {"-download-progress", "-download-done", "-download-error"}) {
      ASSERT_TRUE(bridge->call("event:listen", {{"event", key + what}}).contains("ok"));
    }
  }

  for (const std::string key : {"model", "sidecar"}) {
    const json started = bridge->call("download_setup_file", {{"fileKey", key}, {"filename", nullptr}});
    ASSERT_TRUE(started.contains("ok")) << started;
    // Also stops at the error event, so a failed download does not cost the whole minute.
    const auto seen = events.wait_for([&](const auto& all) {
      return has_event(all, key + "-download-done") || has_event(all, key + "-download-error");
    });
    // Indexing [0] is sound here, because the assertion fails only when an error event exists.
    ASSERT_FALSE(has_event(seen, key + "-download-error")) << payloads(seen, key + "-download-error")[0];
    const auto progress = payloads(seen, key + "-download-progress");
    ASSERT_FALSE(progress.empty());
    // The last progress event must report the full size of the file.
    EXPECT_EQ(progress.back()["percent"], 100);
    const std::string& bytes = key == "model" ? service.model : service.sidecar;
    EXPECT_EQ(progress.back()["total"], bytes.size());
    const auto done = payloads(seen, key + "-download-done");
    ASSERT_EQ(done.size(), 1u);
    // Each file lands in the data directory under the name of its service path.
    const fs::path file = dir / "data" / (key == "model" ? "desktop.litertlm" : "litert-sidecar");
    EXPECT_EQ(done[0]["path"], file.string());
    EXPECT_EQ(read_file(file), bytes);
  }
  // With both files present, setup reports ready.
  EXPECT_EQ(bridge->call("get_setup_status")["ok"]["ready"], true);

  const int status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Opens GET /events, reads the head and hangs up, as a closed tab does.
void drop_an_events_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A bare HTTP/1.1 request with only the Host header, which the bridge accepts as its own.
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_TRUE(send_all(fd, request));
  std::string head;
  char buffer[512];
  // Reads until the blank line that ends the head, or until the connection ends or fails.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // rfind with position 0 checks only for a match at the start, that is, a 200 status line.
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  ::close(fd);
}

TEST(DevBridgeEvents, ClientsThatHangUpLeaveTheBridgeServing) {
  TempDir dir;
  FileService service;
  auto bridge = RunningBridge::start(dir / "data", {"--download-base", service.server.url("")});
  ASSERT_NE(bridge, nullptr);

  // More dropped streams than the bridge has connection threads: had any of
  // them stayed behind, later requests would find no thread to answer them.
  for (int i = 0; i < 40; ++i) drop_an_events_client(bridge->port());

  // The client connects only after every dropped stream, so its success shows that the bridge
  // still has connection threads free.
  EventsClient events(bridge->port());
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(bridge->call("event:listen", {{"event", "model-download-done"}}).contains("ok"));
  ASSERT_TRUE(bridge->call("download_setup_file", {{"fileKey", "model"}}).contains("ok"));
  // A done event shows the stream still delivers after the hang-ups.
  const auto seen = events.wait_for([](const auto& all) { return has_event(all, "model-download-done"); });
  EXPECT_TRUE(has_event(seen, "model-download-done"));

  // And the bridge still answers, then ends cleanly.
  EXPECT_TRUE(bridge->call("get_conversations").contains("ok"));
  const int status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bridge->output();
}

// The stream carries what the page listens to, by the router's rule, as the
// window does. The events of one stream come in the order they were sent, so
// an event that did not come before a later one was not streamed at all.
TEST(DevBridgeEvents, OnlyEventsThePageListensToAreStreamed) {
  TempDir dir;
  auto bridge = RunningBridge::start(dir / "data");
  ASSERT_NE(bridge, nullptr);
  EventsClient events(bridge->port());
  ASSERT_TRUE(events.wait_connected());
  // Each emit must be answered with ok null, whether or not anyone listens.
  const auto emit = [&](const std::string& event, int payload) {
    EXPECT_EQ(bridge->call("event:emit", {{"event", event}, {"payload", payload}}), json::parse(R"({"ok":null})"));
  };
  const auto listen = [&](const std::string& event) {
    const json answer = bridge->call("event:listen", {{"event", event}});
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json());
  };
  // Turns each event into "name data", so one comparison checks both order and content.
  const auto streamed = [](const std::vector<StreamedEvent>& all) {
    std::vector<std::string> out;
    for (const StreamedEvent& e : all) out.push_back(e.name + " " + e.data);
    return out;
  };
  const auto seen_mark = [&](int mark) {
    return events.wait_for([&](const auto& all) {
      return !all.empty() && all.back().name == "mark" && all.back().data == std::to_string(mark);
    });
  };

  listen("mark");
  emit("unheard", 1);
  const json heard = listen("heard");
  emit("heard", 2);
  emit("mark", 3);
  // "unheard 1" was emitted before anything listened to that name, so the stream does not hold it.
  EXPECT_EQ(streamed(seen_mark(3)), (std::vector<std::string>{"heard 2", "mark 3"}));

  // Once the page ends its subscription, the event is no longer streamed.
  EXPECT_EQ(bridge->call("event:unlisten", {{"event", "heard"}, {"id", heard}}), json::parse(R"({"ok":null})"));
  emit("heard", 4);
  emit("mark", 5);
  EXPECT_EQ(streamed(seen_mark(5)), (std::vector<std::string>{"heard 2", "mark 3", "mark 5"}));

  const int status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bridge->output();
}

TEST(DevBridgeEvents, AFollowedStreamEndsWhenTheBridgeStops) {
  TempDir dir;
  auto bridge = RunningBridge::start(dir / "data");
  ASSERT_NE(bridge, nullptr);
  // Held by pointer, so the client is destroyed at a chosen point after the bridge ends, not at
  // scope exit.
  auto events = std::make_unique<EventsClient>(bridge->port());
  ASSERT_TRUE(events->wait_connected());
  const int status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bridge->output();
  events.reset();  // joins its reader, which must have seen the end
}

TEST(DevBridgeStart, RefusesAMissingDataDirAndBadFlags) {
  TempDir dir;
  // No arguments at all, a port that is not a number, and a two-character --sidecar-sha256 value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--data-dir", (dir / "d").string(), "--port", "x"},
        std::vector<std::string>{"--data-dir", (dir / "d").string(), "--sidecar-sha256", "00"}}) {
    ChildProcess child = ChildProcess::spawn(DEVBRIDGE_EXE, args, clean_environment(), dir / "out.log");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // Each bad start must exit with status 2.
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
  EXPECT_NE(read_file(dir / "out.log").find("usage: devbridge"), std::string::npos);
  // A refused start must not have created the data directory.
  EXPECT_FALSE(fs::exists(dir / "d"));

  // A hook file that cannot be read stops the start, not the first page.
  const fs::path missing = dir / "none.js";
  ChildProcess child =
      ChildProcess::spawn(DEVBRIDGE_EXE, {"--data-dir", (dir / "d").string(), "--serve-hooks", missing.string()},
                          clean_environment(), dir / "hooks.log");
  const int status = child.wait();
  // An unreadable hook file exits with 1, which keeps it apart from the usage error's 2.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // The message names the flag and the path, followed by the reason.
  EXPECT_NE(read_file(dir / "hooks.log").find("--serve-hooks " + missing.string() + ": "), std::string::npos)
      << read_file(dir / "hooks.log");
}

}  // namespace
}  // namespace zelka::testing
