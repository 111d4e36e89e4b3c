// The stand-in's pieces on their own: Base64, fragmenting, options and the
// checks on a chat request body.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "base64.h"
#include "chat_request.h"
#include "options.h"

namespace zelka::standin {
namespace {

// Each case pairs an input with the bytes decode_base64 must return, or with nullopt where it must
// refuse the input. Padding may be left off, but a partial group of padding is refused. So is a
// last character whose unused low bits are not zero. In "Zg", 'g' is index 32 (100000), and its
// low four bits are dropped after the 8 data bits. In "Zh", 'h' is index 33, and its trailing 1
// bit has no byte to go into.
TEST(StandinBase64, DecodesWhatBrowsersWriteAndRejectsTheRest) {
  const struct {
    std::string text;
    // nullopt marks an input that must be rejected, so a wrong decode and a wrong acceptance fail
    // the same comparison.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"Zg", std::string("f")},  // padding left off
      {"Zm8", std::string("fo")},
      {"AP8A", std::string("\x00\xff\x00", 3)},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Z", std::nullopt},       // not a whole byte
      {"Zg=", std::nullopt},     // half the padding
      {"Zg===", std::nullopt},   // too much padding
      {"Zh==", std::nullopt},    // stray bits in the last character
      {"=Zg=", std::nullopt},    // padding in front
      {"Zm9v!", std::nullopt},   // outside the alphabet
      {"Zm 9v", std::nullopt},   // blanks are not part of a data URL's Base64
      {"Zm9v-_", std::nullopt},  // the URL-safe alphabet is another encoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the two optionals directly means a decoder that returns bytes for a case expecting
    // nullopt fails here too.
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

// Both splitters must pass the same checks for every text and limit. Pieces are never empty, never
// start on a UTF-8 continuation byte, and rejoin to exactly the input. The limits 1 and 2 are
// smaller than the 2-, 3- and 4-byte characters in the Unicode text, which forces the one allowed
// overrun.
TEST(StandinFragments, PiecesRejoinAndNeverSplitACharacter) {
  const std::vector<std::string> texts = {
      "",
      "one",
      "two words\n\nand a paragraph",
      "a-very-long-word-without-any-blank-in-it-at-all-longer-than-the-limit",
      "ünïcödé ✓ 𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞 done",
      "   leading blanks",
  };
  // UTF-8 continuation bytes have the top two bits 10, so masking with 0xC0 leaves 0x80. For
  // example, the second byte of 'ü' is 0xBC, and 0xBC & 0xC0 = 0x80.
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  for (const std::string& text : texts) {
    for (std::size_t limit : {1u, 2u, 5u, 7u, 24u}) {
      SCOPED_TRACE(text + " / " + std::to_string(limit));
      for (const auto& pieces : {split_words(text, limit), split_bytes(text, limit)}) {
        std::string joined;
        for (std::string_view piece : pieces) {
          EXPECT_FALSE(piece.empty());
          EXPECT_FALSE(is_continuation(piece.front())) << "piece starts inside a character";
          // A piece may exceed the limit only when one character is longer.
          if (piece.size() > limit) {
            // Four bytes is the longest UTF-8 sequence. A 4-byte character such as 𝄞 under limit 1
            // or 2 must come out as one piece of exactly that size, not split across pieces.
            EXPECT_LE(piece.size(), 4u);
          }
          joined += piece;
        }
        // Rejoining catches dropped or doubled bytes, including the leading blanks. For the empty
        // text, it also means no piece may be produced at all, since every piece must be
        // non-empty.
        EXPECT_EQ(joined, text);
      }
    }
  }
}

// Blanks and line feeds after a word stay at the end of that word's piece instead of starting the
// next one; here the two line feeds go with "cd".
TEST(StandinFragments, WordsKeepTheirFollowingBlanks) {
  const auto pieces = split_words("ab cd\n\nef", 24);
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"ab ", "cd\n\n", "ef"}));
}

// parse_options takes the argument list plus the optional value of the delay environment variable.
// A flag overrides the environment even when the environment value is junk, which is why
// "--delay-ms=7" with "junk" succeeds. An empty environment value, a port of 0, one over 65535,
// one with a sign or letters, a missing value, a negative or overflowing delay and a bare
// positional argument must all fail.
TEST(StandinOptions, FlagsAndEnvironment) {
  using std::chrono::milliseconds;
  const struct {
    std::vector<std::string_view> args;
    std::optional<std::string_view> env;
    std::optional<std::uint16_t> port;  // none: an error is expected
    // Only checked when parsing is expected to succeed; the failing cases leave it
    // default-constructed.
    milliseconds delay;
  } cases[] = {
      {{}, std::nullopt, kDefaultPort, kDefaultDelay},
      {{"--port", "9000"}, std::nullopt, 9000, kDefaultDelay},
      {{"--port=9001"}, std::nullopt, 9001, kDefaultDelay},
      {{"--port", "65535"}, std::nullopt, 65535, kDefaultDelay},
      {{"--delay-ms", "0"}, std::nullopt, kDefaultPort, milliseconds(0)},
      {{}, "5", kDefaultPort, milliseconds(5)},
      {{"--delay-ms=7"}, "5", kDefaultPort, milliseconds(7)},
      {{"--delay-ms=7"}, "junk", kDefaultPort, milliseconds(7)},
      {{}, "junk", std::nullopt, {}},
      {{}, "", std::nullopt, {}},
      {{}, "60001", std::nullopt, {}},
      {{"--port", "0"}, std::nullopt, std::nullopt, {}},
      {{"--port", "65536"}, std::nullopt, std::nullopt, {}},
      {{"--port", "12ab"}, std::nullopt, std::nullopt, {}},
      {{"--port", "+80"}, std::nullopt, std::nullopt, {}},
      {{"--port"}, std::nullopt, std::nullopt, {}},
      {{"--delay-ms", "-3"}, std::nullopt, std::nullopt, {}},
      {{"--delay-ms", "99999999999999999999999"}, std::nullopt, std::nullopt, {}},
      {{"9379"}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto arg : c.args) trace += std::string(arg) + " ";
    // The trace lists the arguments and the environment value, or "<unset>" when the variable is
    // absent, so a failing case can be told from its neighbours.
    SCOPED_TRACE(trace + "env=" + std::string(c.env.value_or("<unset>")));
    const auto parsed = parse_options(c.args, c.env);
    // ASSERT stops the iteration on a mismatch, since dereferencing parsed below would be invalid
    // after an unexpected failure.
    ASSERT_EQ(parsed.ok(), c.port.has_value()) << (parsed.ok() ? "" : parsed.error());
    if (!parsed.ok()) {
      // A rejected input must also explain itself; an empty error text counts as a failure.
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    EXPECT_EQ(parsed->port, *c.port);
    EXPECT_EQ(parsed->delay, c.delay);
  }
}

// parse_chat_request must report the model, defaulting to "desktop" when it is left out, and the
// total number of messages. The text and images come only from the newest "user" message: in the
// four-message case that is "c", not the later agent reply "d". An image without a media type
// becomes "application/octet-stream".
TEST(StandinChatRequest, ReadsWhatThePageSends) {
  const std::string image = "data:image/png;base64,Zm9vYg==";
  const struct {
    const char* name;
    std::string body;
    std::string model;
    std::size_t count;
    std::string text;
    std::vector<std::string> image_types;
  } cases[] = {
      {"one text message",
       R"({"model":"desktop","messages":[{"role":"user","content":"hi"}],"stream":true})",
       "desktop",
       1,
       "hi",
       {}},
      {"model left out", R"({"messages":[{"role":"user","content":"hi"}]})", "desktop", 1, "hi", {}},
      {"newest user message wins",
       R"({"messages":[{"role":"user","content":"a"},{"role":"agent","content":"b"},{"role":"user","content":"c"},{"role":"agent","content":"d"}]})",
       "desktop",
       4,
       "c",
       {}},
      {"text and image",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":")" +
           image + R"("}}]}]})",
       "desktop",
       1,
       "look",
       {"image/png"}},
      {"image without a media type",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:;base64,Zg=="}}]}]})",
       "desktop",
       1,
       "",
       {"application/octet-stream"}},
      {"older images are not the newest message's",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" + image +
           R"("}}]},{"role":"user","content":"plain"}]})",
       "desktop",
       2,
       "plain",
       {}},
      {"other model name", R"({"model":"other","messages":[{"role":"user","content":""}]})", "other", 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_chat_request(c.body);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->model, c.model);
    EXPECT_EQ(parsed->message_count, c.count);
    EXPECT_EQ(parsed->user_text, c.text);
    std::vector<std::string> types;
    for (const auto& received : parsed->images) types.push_back(received.media_type);
    EXPECT_EQ(types, c.image_types);
    for (const auto& received : parsed->images) {
      // The byte count is that of the decoded image, not of its Base64 text. The png URL decodes
      // to 4 bytes, and the "Zg==" URL without a media type decodes to 1.
      EXPECT_EQ(received.byte_count, received.media_type == "image/png" ? 4u : 1u);
    }
  }
}

// compose_deltas adds a tool call only when the user text contains a trigger word, in any case and
// even inside another word ("roadmap"). The calls come in the order get_weather, show_map, echo,
// whatever the order of the words in the text.
TEST(StandinAnswer, ToolCallsOnlyWhenAskedFor) {
  const struct {
    std::string text;
    std::vector<std::string> tools;
  } cases[] = {
      {"hello", {}},
      {"Weather please", {"get_weather"}},
      {"a roadmap", {"show_map"}},  // the word may sit inside another
      {"TOOL time, weather and maps", {"get_weather", "show_map", "echo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ChatRequest request{.model = "desktop", .message_count = 1, .user_text = c.text, .images = {}};
    const auto deltas = compose_deltas(AnswerInput{.request = request, .has_bearer_token = false});
    std::vector<std::string> names;
    for (const auto& delta : deltas) {
      // Deltas without tool_calls carry thinking or answer text and are not counted here.
      if (!delta.contains("tool_calls")) continue;
      const auto& function = delta["tool_calls"][0]["function"];
      // Only the first delta of each call carries its name; later ones for the same index carry
      // argument fragments only, so counting named deltas gives one entry per call.
      if (function.contains("name")) {
        // Indexes must be consecutive from 0 in the order the calls are opened, e.g. 0, 1, 2 for
        // the three calls of the last case.
        EXPECT_EQ(delta["tool_calls"][0]["index"].get<std::size_t>(), names.size());
        names.push_back(function["name"].get<std::string>());
      }
    }
    EXPECT_EQ(names, c.tools);
  }
}

// --fragments is accepted only together with --answer-file, and only as a positive number, in
// either the "--flag value" or the "--flag=value" form. Without it, fragments stays 0. An empty
// --answer-file value is an error.
TEST(StandinOptions, AnswerFileAndFragments) {
  const struct {
    std::vector<std::string_view> args;
    bool ok;
    std::uint64_t fragments;
  } cases[] = {
      {{"--answer-file", "a.md"}, true, 0},
      {{"--answer-file=a.md", "--fragments", "5000"}, true, 5000},
      {{"--fragments", "5000"}, false, 0},
      {{"--answer-file", "a.md", "--fragments", "0"}, false, 0},
      {{"--answer-file", "a.md", "--fragments", "x"}, false, 0},
      {{"--answer-file", "a.md", "--fragments"}, false, 0},
      {{"--answer-file="}, false, 0},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto arg : c.args) trace += std::string(arg) + " ";
    SCOPED_TRACE(trace);
    const auto parsed = parse_options(c.args, std::nullopt);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) continue;
    // Both the separate and the "=" forms must give the same file name.
    EXPECT_EQ(parsed->answer_file, std::optional<std::string>("a.md"));
    EXPECT_EQ(parsed->fragments, c.fragments);
  }
}

// The text is 1000 × "Zeile " = 6000 bytes, plus an en dash (3 bytes), a blank and 'ü' (2 bytes):
// 6006 bytes in all. With 5000 fragments that is nearly one byte per piece, so the multi-byte
// characters fall on piece boundaries.
TEST(StandinAnswer, FixedAnswerInEqualPieces) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "Zeile ";
  text += "– ü";  // ends in multi-byte characters
  for (std::size_t fragments : {std::size_t{1}, std::size_t{7}, std::size_t{500}, std::size_t{5000}}) {
    SCOPED_TRACE(fragments);
    const auto deltas = fixed_answer_deltas(text, fragments);
    std::string joined;
    for (const auto& delta : deltas) {
      // Every delta holds only a "content" key, with no thinking or tool calls mixed in.
      ASSERT_EQ(delta.size(), 1u);
      joined += delta["content"].get<std::string>();
    }
    EXPECT_EQ(joined, text);
    // Only the cuts that would fall inside one of the two multi-byte
    // characters are given up.
    EXPECT_LE(deltas.size(), fragments);
    // The slack of 3 is the 2 cut points inside the 3-byte dash plus the 1 inside the 2-byte 'ü'.
    EXPECT_GE(deltas.size() + 3, fragments);
  }
}

// data_line wraps one delta into one server-sent event: "data: ", a single-line JSON chunk, and a
// blank line. The delta is placed as choices[0].delta next to the given model.
TEST(StandinAnswer, DataLinesCarryTheDeltaAsFirstChoice) {
  const nlohmann::ordered_json delta{{"content", "x\ny \"z\""}};
  const std::string line = data_line(delta, "chatcmpl-standin-1", "desktop", 1700000000);
  ASSERT_TRUE(line.starts_with("data: "));
  ASSERT_TRUE(line.ends_with("\n\n"));
  // The line feed inside the content must be escaped by the JSON encoder, so the only raw line
  // feeds are the two that end the event.
  EXPECT_EQ(line.find('\n'), line.size() - 2) << "one JSON object per line";
  // substr(6) drops the 6-character "data: " prefix; the trailing line feeds are whitespace the
  // parser accepts.
  const auto chunk = nlohmann::json::parse(line.substr(6));
  EXPECT_EQ(chunk["choices"][0]["delta"], nlohmann::json(delta));
  EXPECT_EQ(chunk["model"], "desktop");
}

}  // namespace
}  // namespace zelka::standin
