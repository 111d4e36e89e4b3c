// The stand-in model server, run as the real built program on a loopback port
// and spoken to over HTTP the way the page and the native side do.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "standin_process.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// The chat endpoint is posted to by most tests below.
constexpr const char* kChatPath = "/v1/chat/completions";
// A zero delay between fragments keeps each full streamed answer short enough to read in one
// request.
constexpr const char* kFastStream = "--delay-ms=0";

// ---------------------------------------------------------------------------
// Reading a streamed answer the way the page does, but strictly: every fault
// in the format is a test failure instead of a silently skipped line.

enum class Phase { reasoning = 0, tool_calls = 1, content = 2 };

// Collects one tool call across its stream pieces. The name comes from the piece that carries it,
// arguments is the concatenation of all fragments, and argument_pieces counts the non-empty
// fragments only.
struct ToolSlot {
  std::string name;
  std::string arguments;
  int argument_pieces = 0;
};

// Everything read_stream gathers from one answer. tools is an ordered map keyed by the call index,
// so gaps in the indexes can be detected. longest_text_fragment covers both thinking and answer
// pieces.
struct StreamReading {
  std::string thinking;
  std::string content;
  std::map<int, ToolSlot> tools;
  int content_fragments = 0;
  std::size_t longest_text_fragment = 0;
};

// read_stream splits the body on line feeds and skips the blank separators. It requires every
// other line to start with "data: " and the last payload to be "[DONE]". Each remaining payload
// must be a JSON chunk whose choices[0].delta holds exactly one kind of piece. The kinds must
// appear in the order thinking, tool calls, answer. Faults are recorded and reading goes on, so
// one bad line does not hide the others.
StreamReading read_stream(const std::string& body) {
  StreamReading out;
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n') << "a last line without a line feed is lost by the page";

  std::vector<std::string> payloads;
  std::size_t start = 0;
  // When the body ends in a line feed, start reaches body.size() and the loop stops; a final line
  // without one is still taken up to the end.
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;  // the blank separator after each event
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (line.rfind("data: ", 0) != 0) {
      ADD_FAILURE() << "line without \"data: \": " << line;
      continue;
    }
    payloads.push_back(line.substr(6));
  }
  // Without the terminator the payload list cannot be trusted to be complete, so nothing further
  // is checked.
  if (payloads.empty() || payloads.back() != "[DONE]") {
    ADD_FAILURE() << "the stream does not end with data: [DONE]";
    return out;
  }
  payloads.pop_back();

  Phase phase = Phase::reasoning;
  for (const std::string& payload : payloads) {
    EXPECT_NE(payload, "[DONE]") << "[DONE] before the end";
    // Parsing with exceptions turned off yields a discarded value for bad JSON instead of throwing
    // out of the test.
    const json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << payload;
      continue;
    }
    if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty() ||
        !chunk["choices"][0].contains("delta") || !chunk["choices"][0]["delta"].is_object()) {
      ADD_FAILURE() << "no choices[0].delta object: " << payload;
      continue;
    }
    const json& delta = chunk["choices"][0]["delta"];
    EXPECT_EQ(delta.size(), 1u) << "one kind of piece per line: " << payload;

    Phase kind;
    if (delta.contains("reasoning_content")) {
      kind = Phase::reasoning;
      const auto& text = delta["reasoning_content"];
      EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << payload;
      out.thinking += text.get<std::string>();
      out.longest_text_fragment = std::max(out.longest_text_fragment, text.get<std::string>().size());
    } else if (delta.contains("content")) {
      kind = Phase::content;
      const auto& text = delta["content"];
      EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << payload;
      out.content += text.get<std::string>();
      out.longest_text_fragment = std::max(out.longest_text_fragment, text.get<std::string>().size());
      ++out.content_fragments;
    } else if (delta.contains("tool_calls")) {
      kind = Phase::tool_calls;
      const json& calls = delta["tool_calls"];
      EXPECT_TRUE(calls.is_array() && !calls.empty()) << payload;
      for (const json& call : calls) {
        EXPECT_TRUE(call.contains("index") && call["index"].is_number_integer()) << payload;
        EXPECT_TRUE(call.contains("function") && call["function"].is_object()) << payload;
        const json& function = call["function"];
        // operator[] creates the slot the first time an index appears, so pieces for the same
        // index accumulate into one call.
        ToolSlot& slot = out.tools[call["index"].get<int>()];
        if (function.contains("name")) {
          EXPECT_TRUE(function["name"].is_string()) << payload;
          slot.name = function["name"].get<std::string>();
        }
        EXPECT_TRUE(function.contains("arguments") && function["arguments"].is_string()) << payload;
        const std::string piece = function["arguments"].get<std::string>();
        // Empty argument strings do not count as pieces, so the later "at least 2" check proves
        // the arguments were really cut.
        if (!piece.empty()) ++slot.argument_pieces;
        slot.arguments += piece;
      }
    } else {
      ADD_FAILURE() << "a delta of an unknown kind: " << payload;
      continue;
    }
    // The enum values 0, 1, 2 give the order. phase holds the highest kind seen so far, so any
    // piece of a lower kind after it fails: for example, thinking after answer text compares 0
    // against 2.
    EXPECT_GE(static_cast<int>(kind), static_cast<int>(phase))
        << "thinking, then tool calls, then the answer: " << payload;
    phase = std::max(phase, kind);
  }
  return out;
}

// The server's conversation roles are "user" and "agent".
json user_message(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json agent_message(const std::string& text) { return {{"role", "agent"}, {"content", text}}; }

// Builds the request body the page sends: a fixed model name, the message list and stream set to
// true.
std::string chat_body(const json& messages) {
  return json{{"model", "desktop"}, {"messages", messages}, {"stream", true}}.dump();
}

// Written here rather than taken from the server's sources, so that a fault
// in its decoder cannot hide behind the same fault in the encoder.
std::string base64_encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size avoids the unsigned wrap of size() - 2 on short input. Each 3-byte group
  // becomes 24 bits, read out as four 6-bit indices. For "foo", n = 0x666F6F, which gives indices
  // 25, 38, 61, 47, i.e. "Zm9v".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One leftover byte gives 8 bits: two characters, the second holding 2 data bits and 4 zero
  // bits, then "==". Empty input falls through both branches and yields "".
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string image_data_url(const std::string& media_type, const std::string& bytes) {
  return "data:" + media_type + ";base64," + base64_encode(bytes);
}

// Builds a multipart user message with a text part followed by an image_url part, which is the
// shape parse_chat_request accepts.
json image_message(const std::string& text, const std::string& data_url) {
  return {{"role", "user"},
          {"content", json::array({json{{"type", "text"}, {"text", text}},
                                   json{{"type", "image_url"}, {"image_url", {{"url", data_url}}}}})}};
}

// What makes the answer worth rendering: each construct of the chat view.
void expect_markdown_sampler(const std::string& content) {
  // Each pattern must match somewhere in the answer. Lists are matched at the start of a line. A
  // fenced block needs its closing fence on its own line. A table needs a header row, a separator
  // row of dashes, colons and pipes, and one body row.
  const std::vector<std::pair<const char*, std::regex>> constructs = {
      {"bullet list", std::regex(R"((^|\n)- \S)")},
      {"numbered list", std::regex(R"((^|\n)1\. \S)")},
      {"fenced code block", std::regex(R"((^|\n)```[a-z]*\n[\s\S]+?\n```(\n|$))")},
      {"table", std::regex(R"(\n\|[^\n]*\|\n\|[ :|-]+\|\n\|[^\n]*\|)")},
      // Single "$" signs around a formula without a backslash, which the
      // page's inline rule takes as math.
      {"inline math", std::regex(R"((^|[^$])\$[^$\\\n]+\$([^$]|$))")},
      {"display math", std::regex(R"(\$\$[^$]+\$\$)")},
      {"link", std::regex(R"(\[[^\]]+\]\(https?://[^)\s]+\))")},
  };
  for (const auto& [what, pattern] : constructs) {
    EXPECT_TRUE(std::regex_search(content, pattern)) << "no " << what << " in:\n" << content;
  }
}

// Every test of this fixture gets a fresh server in its own temporary directory, with zero delay,
// and a client bound to its port. Members are destroyed in reverse order: the client first, then
// the server, and the directory last, so the directory outlives the process that runs from it.
class StandinSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = RunningStandin::start(dir_.path(), {kFastStream});
    // An ASSERT in SetUp ends the test before any body runs against a server that did not start.
    ASSERT_NE(standin_, nullptr);
    client_ = standin_->client();
  }

  void expect_still_serving() {
    // try_wait has a value only once the process has ended, so an empty result means it is still
    // running.
    EXPECT_FALSE(standin_->process().try_wait().has_value()) << "the server ended";
    EXPECT_TRUE(health_answers(standin_->port()));
  }

  TempDir dir_;
  std::unique_ptr<RunningStandin> standin_;
  std::unique_ptr<httplib::Client> client_;
};

// ---------------------------------------------------------------------------

TEST_F(StandinSidecarTest, HealthAnswers200) {
  const auto res = client_->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The status endpoint must reflect the model file beside the copied executable at the moment of
// each request. The steps check absent, created, unchanged, removed and created again, so a value
// cached at start or at first sight fails.
TEST_F(StandinSidecarTest, StatusFollowsTheModelFileBesideTheExecutable) {
  const std::filesystem::path model = standin_->executable().parent_path() / "desktop.litertlm";
  enum class Step { leave, create, remove };
  const struct {
    Step step;
    bool loaded;
  } steps[] = {
      {Step::leave, false}, {Step::create, true}, {Step::leave, true}, {Step::remove, false}, {Step::create, true},
  };
  for (const auto& s : steps) {
    if (s.step == Step::create) write_file(model, "model bytes");
    if (s.step == Step::remove) std::filesystem::remove(model);
    const auto res = client_->Get("/v1/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json status = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(status.is_object()) << res->body;
    // value() with a null default turns a missing key into a failed comparison instead of an
    // exception.
    EXPECT_EQ(status.value("backend", json()), json("local"));
    EXPECT_EQ(status.value("model_loaded", json()), json(s.loaded)) << res->body;
  }
}

// The model file is written before the server starts, checking that it is seen at start and not
// only when it appears later.
TEST(StandinSidecarStart, ModelPresentBeforeStartIsReported) {
  TempDir dir;
  write_file(dir / "desktop.litertlm", "x");
  auto standin = RunningStandin::start(dir.path(), {kFastStream});
  ASSERT_NE(standin, nullptr);
  const auto res = standin->client()->Get("/v1/status");
  ASSERT_TRUE(res);
  // Comparing whole objects also fails if the status carries extra keys.
  EXPECT_EQ(json::parse(res->body), (json{{"backend", "local"}, {"model_loaded", true}}));
}

// Each chat case must come back as a chunked event stream that read_stream accepts. The thinking
// mentions the message count and the answer is cut into small pieces. It contains every Markdown
// construct and quotes the newest user text as a "> " block. The expected tool calls appear by
// index, with arguments sent in at least two pieces that rejoin to valid JSON.
TEST_F(StandinSidecarTest, ChatAnswerStreamsInTheReadableFormat) {
  const struct {
    const char* name;
    json messages;
    std::string newest_text;
    std::vector<std::string> tools;  // expected names, by index
  } cases[] = {
      {"plain greeting", json::array({user_message("Hello there")}), "Hello there", {}},
      {"weather",
       json::array({user_message("What's the weather in Graz?")}),
       "What's the weather in Graz?",
       {"get_weather"}},
      {"map, any case",
       json::array({user_message("Show me a MAP of Vienna")}),
       "Show me a MAP of Vienna",
       {"show_map"}},
      {"two tools interleave",
       json::array({user_message("weather on a map")}),
       "weather on a map",
       {"get_weather", "show_map"}},
      {"tool with text that needs escaping",
       json::array({user_message("Use a \"tool\" on C:\\path and ünïcödé ✓")}),
       "Use a \"tool\" on C:\\path and ünïcödé ✓",
       {"echo"}},
      {"the newest user message is the one answered",
       json::array({user_message("first question"), agent_message("Error: Error: Sidecar error 500"),
                    user_message("second question")}),
       "second question",
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client_->Post(kChatPath, chat_body(c.messages), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");

    const StreamReading reading = read_stream(res->body);
    EXPECT_FALSE(reading.thinking.empty());
    // For the three-message case this looks for "3 message", which also matches a plural.
    EXPECT_NE(reading.thinking.find(std::to_string(c.messages.size()) + " message"), std::string::npos)
        << reading.thinking;
    EXPECT_GE(reading.content_fragments, 20) << "the answer comes in small fragments";
    // The 32-byte bound applies to thinking and answer pieces alike, as tracked by read_stream.
    EXPECT_LE(reading.longest_text_fragment, 32u);
    expect_markdown_sampler(reading.content);
    EXPECT_NE(reading.content.find("> " + c.newest_text), std::string::npos) << reading.content;
    if (c.messages.size() > 1) {
      // Only the newest user message is answered; the first message's text must not show up, e.g.
      // "first question" in the last case.
      EXPECT_EQ(reading.content.find(c.messages[0]["content"].get<std::string>()), std::string::npos);
    }
    EXPECT_EQ(reading.content.find("I received an image"), std::string::npos);

    ASSERT_EQ(reading.tools.size(), c.tools.size());
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      // count() checks that index i exists, so the indexes must run 0, 1, … without gaps.
      ASSERT_TRUE(reading.tools.count(static_cast<int>(i))) << "no slot " << i;
      const ToolSlot& slot = reading.tools.at(static_cast<int>(i));
      EXPECT_EQ(slot.name, c.tools[i]);
      EXPECT_GE(slot.argument_pieces, 2) << "arguments arrive in pieces";
      const json arguments = json::parse(slot.arguments, nullptr, false);
      ASSERT_TRUE(arguments.is_object()) << slot.arguments;
      // Every call quotes the user's text in one of its arguments, which
      // proves the escaping survived being cut into pieces.
      bool quoted = false;
      for (const auto& [key, value] : arguments.items()) {
        // A value equal to the user's text after the arguments are rejoined and parsed shows that
        // quotes, backslashes and non-ASCII text kept their escaping across the cuts.
        quoted = quoted || value == json(c.newest_text);
      }
      EXPECT_TRUE(quoted) << slot.arguments;
    }
  }
}

TEST_F(StandinSidecarTest, ImageIsAcknowledged) {
  // 8 bytes plus 57 zeros give a 65-byte image, so the expected mention reads "(image/png, 65
  // bytes)".
  std::string small_png("\x89PNG\r\n\x1a\n", 8);
  small_png += std::string(57, '\0');
  std::string large_jpeg(300'000, 'j');
  // Each byte is the low 8 bits of i × 131. Since 131 is odd, every run of 256 bytes holds every
  // byte value, so the Base64 uses the whole alphabet, not one repeated letter.
  for (std::size_t i = 0; i < large_jpeg.size(); ++i) large_jpeg[i] = static_cast<char>(i * 131);

  const struct {
    const char* name;
    std::string text;
    std::string media_type;
    std::string bytes;
  } cases[] = {
      {"question with a png", "What do you see in this image?", "image/png", small_png},
      {"empty text part", "", "image/png", small_png},
      {"large jpeg", "and this one?", "image/jpeg", large_jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image sits in the newest message after an earlier exchange, so the thinking must count
    // it ("1 image").
    const json messages = json::array({user_message("earlier"), agent_message("answer"),
                                       image_message(c.text, image_data_url(c.media_type, c.bytes))});
    const auto res = client_->Post(kChatPath, chat_body(messages), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const StreamReading reading = read_stream(res->body);
    EXPECT_NE(reading.thinking.find("1 image"), std::string::npos) << reading.thinking;
    const std::string mention =
        "I received an image (" + c.media_type + ", " + std::to_string(c.bytes.size()) + " bytes)";
    EXPECT_NE(reading.content.find(mention), std::string::npos) << reading.content;
    // An empty text part gives nothing to quote, so only the image mention is checked for it.
    if (!c.text.empty()) {
      EXPECT_NE(reading.content.find("> " + c.text), std::string::npos);
    }
    expect_markdown_sampler(reading.content);
  }
}

// Only the "Bearer" scheme is noticed, and only as the words "bearer token" in the thinking. The
// token itself must appear neither in any answer body nor in the server's log.
TEST_F(StandinSidecarTest, BearerTokenIsAcceptedAndNeverLogged) {
  const std::string token = "tok-5f1c2a9e-secret-value";
  const struct {
    const char* name;
    httplib::Headers headers;
    bool token_noted;
  } cases[] = {
      {"signed in", {{"Authorization", "Bearer " + token}}, true},
      {"signed out", {}, false},
      {"not a bearer scheme", {{"Authorization", "Basic " + token}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res =
        client_->Post(kChatPath, c.headers, chat_body(json::array({user_message("hi")})), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const StreamReading reading = read_stream(res->body);
    EXPECT_EQ(reading.thinking.find("bearer token") != std::string::npos, c.token_noted);
    EXPECT_EQ(res->body.find(token), std::string::npos) << "the token is never echoed";
  }
  const std::string log = standin_->output();
  // The server logs each request as method, path and status, which is what proves the log was
  // written at all before the token check below.
  EXPECT_NE(log.find("POST /v1/chat/completions 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

// Every answer must carry exactly one Access-Control-Allow-Origin: the Origin sent, echoed even
// when it is "null", or "*" without one. It must also carry the same allowed methods and headers.
// This holds for preflights (204), errors (400, 404) and successes alike.
TEST_F(StandinSidecarTest, CrossOriginHeadersOnEveryAnswer) {
  const std::string chat = chat_body(json::array({user_message("hi")}));
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string origin;  // empty: no Origin header
    std::string body;
    int status;
  } cases[] = {
      {"preflight of the chat request", "OPTIONS", kChatPath, "zelka://localhost", "", 204},
      {"preflight without origin", "OPTIONS", kChatPath, "", "", 204},
      {"chat", "POST", kChatPath, "zelka://localhost", chat, 200},
      {"chat from a browser origin", "POST", kChatPath, "http://127.0.0.1:5173", chat, 200},
      {"malformed chat", "POST", kChatPath, "zelka://localhost", "{", 400},
      {"status", "GET", "/v1/status", "zelka://localhost", "", 200},
      {"status without origin", "GET", "/v1/status", "", "", 200},
      {"health", "GET", "/health", "null", "", 200},
      {"unknown path", "GET", "/v1/nothing", "zelka://localhost", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (c.method == "OPTIONS") {
      headers.emplace("Access-Control-Request-Method", "POST");
      headers.emplace("Access-Control-Request-Headers", "authorization,content-type");
    }
    // The method string picks which client call to make; OPTIONS cases also send the preflight
    // request headers added above.
    const httplib::Result res = c.method == "OPTIONS" ? client_->Options(c.path, headers)
                                : c.method == "POST"  ? client_->Post(c.path, headers, c.body, "application/json")
                                                      : client_->Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Counting the header values catches a second Allow-Origin added by another layer, which would
    // not show in get_header_value.
    EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin.empty() ? "*" : c.origin);
    const std::string methods = res->get_header_value("Access-Control-Allow-Methods");
    for (const char* method : {"POST", "GET", "OPTIONS"}) {
      EXPECT_NE(methods.find(method), std::string::npos) << methods;
    }
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
}

// Each malformed body must get a 400 with a text/plain explanation that names the part at fault.
// The cases run from broken JSON to bad message shapes, bad image data and 100,000 levels of
// nesting. After all of them the same server must still answer.
TEST_F(StandinSidecarTest, MalformedBodiesGetPlainText400) {
  const std::string ok_messages = R"([{"role":"user","content":"hi"}])";
  const std::string user_part = R"({"messages":[{"role":"user","content":[)";
  const struct {
    const char* name;
    std::string body;
    std::string says;  // a part of the explanation
  } cases[] = {
      {"empty body", "", "not valid JSON"},
      {"not JSON", "hello", "not valid JSON"},
      {"cut off", R"({"messages":[{"role":"user","content":"hi"})", "not valid JSON"},
      {"bad UTF-8", "{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}", "not valid JSON"},
      {"a list", "[1,2]", "JSON object"},
      {"a text", R"("messages")", "JSON object"},
      {"no messages", "{}", "\"messages\""},
      {"messages a text", R"({"messages":"hi"})", "\"messages\""},
      {"messages an object", R"({"messages":{}})", "\"messages\""},
      {"messages empty", R"({"messages":[]})", "\"messages\""},
      {"message a number", R"({"messages":[1]})", "messages[0]"},
      {"no role", R"({"messages":[{"content":"x"}]})", "role"},
      {"role a number", R"({"messages":[{"role":5,"content":"x"}]})", "role"},
      {"unknown role", R"({"messages":[{"role":"robot","content":"x"}]})", "role"},
      {"no content", R"({"messages":[{"role":"user"}]})", "content"},
      {"content a number", R"({"messages":[{"role":"user","content":42}]})", "content"},
      {"content null", R"({"messages":[{"role":"user","content":null}]})", "content"},
      {"part not an object", user_part + "7]}]}", "content[0]"},
      {"part without type", user_part + R"({"text":"x"}]}]})", "type"},
      {"text part without text", user_part + R"({"type":"text"}]}]})", "text"},
      {"unknown part type", user_part + R"({"type":"audio"}]}]})", "audio"},
      {"image_url a text", user_part + R"({"type":"image_url","image_url":"x"}]}]})", "image_url"},
      {"image without url", user_part + R"({"type":"image_url","image_url":{}}]}]})", "url"},
      {"image by link", user_part + R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]}]})",
       "data URL"},
      {"image not Base64 encoded", user_part + R"({"type":"image_url","image_url":{"url":"data:image/png,abc"}}]}]})",
       "Base64"},
      {"image with broken Base64",
       user_part + R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVB@@@"}}]}]})", "Base64"},
      {"agent messages only", R"({"messages":[{"role":"agent","content":"x"}]})", "\"user\""},
      {"model a number", R"({"model":7,"messages":)" + ok_messages + "}", "\"model\""},
      {"stream a text", R"({"stream":"yes","messages":)" + ok_messages + "}", "\"stream\""},
      {"deep nesting", std::string(100'000, '[') + std::string(100'000, ']'), "JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client_->Post(kChatPath, c.body, "application/json");
    // A missing response would mean the connection dropped, so the library's error is printed
    // instead of dereferencing res.
    ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400) << res->body;
    // A prefix test, so a charset parameter after the type is still accepted.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
  }
  expect_still_serving();
}

TEST_F(StandinSidecarTest, ReaderHangingUpMidStreamLeavesTheServerRunning) {
  // A slow stream so that it is certainly still running when the reader
  // goes away after its first piece.
  TempDir slow_dir;
  // With 50 ms between pieces, the stream is still running when the reader hangs up after its
  // first piece.
  auto slow = RunningStandin::start(slow_dir.path(), {"--delay-ms", "50"});
  ASSERT_NE(slow, nullptr);
  {
    httplib::Request req;
    req.method = "POST";
    req.path = kChatPath;
    req.body = chat_body(json::array({user_message("hang up on me")}));
    req.headers.emplace("Content-Type", "application/json");
    std::string received;
    req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
      received.append(data, length);
      // Returning false makes the client stop reading and drop the connection as soon as the first
      // event has arrived.
      return received.find("data: ") == std::string::npos;  // false ends the read
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    auto client = slow->client();
    // The send's own result is not checked here; only what arrived before the hang-up matters.
    client->send(req, res, error);
    EXPECT_NE(received.find("data: "), std::string::npos);
  }
  // The server notices the hang-up only at its next writes; its log line for
  // the request comes once it has given up on the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The wait ends on the first of three events: the log line, the process ending, or 60 seconds
  // passing.
  while (slow->output().find("POST /v1/chat/completions") == std::string::npos && !slow->process().try_wait() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the abandoned stream the process must still be running and answering both health and
  // status.
  EXPECT_FALSE(slow->process().try_wait().has_value()) << "the server ended: " << slow->output();
  EXPECT_TRUE(health_answers(slow->port()));
  const auto res = slow->client()->Get("/v1/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// SIGTERM and SIGINT must each end the server with exit code 0 and "Stopped" in its log, whether
// idle or in the middle of a stream. A cut stream must not reach "[DONE]".
TEST(StandinSidecarLifecycle, StopSignalsEndTheProcessCleanly) {
  const struct {
    const char* name;
    int signal;
    bool mid_stream;
  } cases[] = {
      {"SIGTERM while idle", SIGTERM, false},
      {"SIGINT while idle", SIGINT, false},
      {"SIGTERM during a stream", SIGTERM, true},
      {"SIGINT during a stream", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With a pause of 2 s between some 300 fragments a stream would run for
    // about ten minutes; a stop that waited for it would hit the test limit.
    auto standin = RunningStandin::start(dir.path(), {"--delay-ms", "2000"});
    ASSERT_NE(standin, nullptr);

    // This flag is written by the reader thread and polled by the test thread, hence atomic.
    std::atomic<bool> first_piece{false};
    std::string received;
    std::thread reader;
    if (c.mid_stream) {
      reader = std::thread([&] {
        httplib::Request req;
        req.method = "POST";
        req.path = kChatPath;
        req.body = chat_body(json::array({user_message("stream while I stop you")}));
        req.headers.emplace("Content-Type", "application/json");
        // received is only read by the test thread after join, so it needs no lock.
        req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
          received.append(data, length);
          if (received.find("data: ") != std::string::npos) first_piece = true;
          // Returning true keeps reading until the server drops the connection when it stops.
          return true;
        };
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        standin->client()->send(req, res, error);
      });
      while (!first_piece) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // In the mid-stream cases the first event has arrived by now, so the signal lands during a
    // stream.
    standin->process().send_signal(c.signal);
    const int status = standin->process().wait();
    // Joining after wait: the process has ended and its connection with it, so the reader's send
    // returns.
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (c.mid_stream) {
      EXPECT_EQ(received.find("[DONE]"), std::string::npos) << "the stream was cut, not finished";
    }
    EXPECT_NE(standin->output().find("Stopped"), std::string::npos) << standin->output();
  }
}

// SIGKILL cannot be handled, so the wait status must show death by that signal, and the port must
// stop answering.
TEST(StandinSidecarLifecycle, KillWithSignal9EndsIt) {
  TempDir dir;
  auto standin = RunningStandin::start(dir.path(), {kFastStream});
  ASSERT_NE(standin, nullptr);
  standin->process().send_signal(SIGKILL);
  const int status = standin->process().wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(health_answers(standin->port()));
}

TEST(StandinSidecarLifecycle, ListensOnTheLoopbackAddressOnly) {
  TempDir dir;
  auto standin = RunningStandin::start(dir.path(), {kFastStream});
  ASSERT_NE(standin, nullptr);
  // 127.0.0.2 reaches this host through the loopback device as well, so it
  // answers only when the server took every address instead of 127.0.0.1.
  httplib::Client other("127.0.0.2", standin->port());
  // A short connect timeout makes the expected failure below come quickly instead of waiting for
  // the library default.
  other.set_connection_timeout(std::chrono::seconds(2));
  EXPECT_FALSE(other.Get("/health"));
  EXPECT_TRUE(health_answers(standin->port()));
}

// A second server given the first one's port must fail to listen, exit with 1 and log "cannot
// listen". The first server must keep answering.
TEST(StandinSidecarLifecycle, SecondServerOnATakenPortFails) {
  TempDir first_dir;
  auto first = RunningStandin::start(first_dir.path(), {kFastStream});
  ASSERT_NE(first, nullptr);

  TempDir second_dir;
  const auto executable = copy_standin_into(second_dir.path());
  ChildProcess second = ChildProcess::spawn(executable, {"--port", std::to_string(first->port())}, clean_environment(),
                                            second_dir / "output.log");
  // A second copy that shared the port would keep running; fail then instead
  // of waiting for an exit that never comes.
  ASSERT_EQ(wait_until_listening(second, first->port(), second_dir / "output.log"), ListenOutcome::exited);
  const int status = second.wait();
  EXPECT_TRUE(WIFEXITED(status));
  // The exit code 1 for a listen failure differs from the 2 used for bad arguments in the next
  // test.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(second_dir / "output.log").find("cannot listen"), std::string::npos);
  EXPECT_TRUE(health_answers(first->port()));
}

// A bad argument or environment value ends the program with exit code 2 and a message naming the
// flag or variable. --help ends it with 0. Cases with -1 must start and serve a chat normally.
TEST(StandinSidecarLifecycle, ArgumentsAndEnvironment) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;  // -1: starts and serves
    std::string says;
  } cases[] = {
      {"help", {"--help"}, {}, 0, "usage: standin-sidecar"},
      {"unknown flag", {"--verbose"}, {}, 2, "unknown argument \"--verbose\""},
      {"port without value", {"--port"}, {}, 2, "--port needs a value"},
      {"port zero", {"--port", "0"}, {}, 2, "--port needs a number"},
      {"port too big", {"--port", "65536"}, {}, 2, "--port needs a number"},
      {"port not a number", {"--port", "http"}, {}, 2, "--port needs a number"},
      {"negative delay", {"--delay-ms", "-1"}, {}, 2, "--delay-ms needs a number"},
      {"delay in the environment not a number",
       {},
       {"ZELKA_STANDIN_DELAY_MS=fast"},
       2,
       "ZELKA_STANDIN_DELAY_MS needs a number"},
      {"the flag wins over a bad environment", {kFastStream}, {"ZELKA_STANDIN_DELAY_MS=fast"}, -1, ""},
      {"delay from the environment", {}, {"ZELKA_STANDIN_DELAY_MS=0"}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.exit_code < 0) {
      auto standin = RunningStandin::start(dir.path(), c.args, c.env);
      ASSERT_NE(standin, nullptr);
      const auto res =
          standin->client()->Post(kChatPath, chat_body(json::array({user_message("hi")})), "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      // The result is discarded; the call is made for its format checks on the streamed answer.
      read_stream(res->body);
      continue;
    }
    // A free port first keeps a case that wrongly starts from taking 9379;
    // a later --port in the case's own arguments still overrides it.
    const int port = free_loopback_port();
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto executable = copy_standin_into(dir.path());
    // clean_environment is given the case's own variables, so only those reach the child.
    ChildProcess child = ChildProcess::spawn(executable, args, clean_environment(c.env), dir / "output.log");
    // The child must exit before it ever listens; listening would mean bad input was accepted.
    ASSERT_EQ(wait_until_listening(child, port, dir / "output.log"), ListenOutcome::exited)
        << "started although it should not have";
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_NE(read_file(dir / "output.log").find(c.says), std::string::npos) << read_file(dir / "output.log");
  }
}

}  // namespace
}  // namespace zelka::testing
