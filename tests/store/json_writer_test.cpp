/*
 * Checks the JSON text written for conversations, settings and listing rows byte for byte, along
 * with the escaping and scanning helpers beneath them. The escaping cases pin which bytes get
 * rewritten, and the layout cases pin indentation, key order and separators. The last test feeds
 * the writer's output back through the reader to show that the two agree.
 */
#include <gtest/gtest.h>

#include "store/json_reader.h"
#include "store/json_text.h"
#include "store/json_writer.h"

namespace zelka {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      // Long runs go through the vectorised scan; put specials at every offset.
      {std::string(40, 'x') + "\"" + std::string(17, 'y') + "\n",
       "\"" + std::string(40, 'x') + "\\\"" + std::string(17, 'y') + "\\n\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json_text::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

// find_special returns a pointer to the first byte that needs escaping, or end if there is none.
// pos runs from 0 to 99, so the special byte lands at every alignment of a block-wise scan.
TEST(JsonWriter, FindSpecialFindsTheFirstSpecialByteAtEveryOffset) {
  for (char special : {'"', '\\', '\x00', '\x1f', '\n'}) {
    for (std::size_t pos = 0; pos < 100; ++pos) {
      // High bytes and DEL before the special byte must not stop the scan.
      std::string t(100, 'a');
      // Every third byte before pos alternates between DEL and a high byte: index 0 gets DEL and
      // index 3 gets a high byte.
      for (std::size_t i = 0; i < pos; i += 3) t[i] = (i % 2) ? '\xE9' : '\x7f';
      t[pos] = special;
      // A second quote right after the special byte checks that the first match is returned, not a
      // later one.
      if (pos + 1 < t.size()) t[pos + 1] = '"';
      EXPECT_EQ(json_text::find_special(t.data(), t.data() + t.size()) - t.data(), static_cast<long>(pos))
          << "special " << int(special) << " at " << pos;
    }
  }
  const std::string high(64, '\xE9');
  EXPECT_EQ(json_text::find_special(high.data(), high.data() + high.size()), high.data() + high.size());
}

TEST(JsonWriter, EmptyConversationLayout) {
  // With no messages the array closes on the same line as [], and timestamps appear exactly as
  // given, fractional seconds included.
  ConversationFile f{"c1", "New Chat", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.5+00:00", {}};
  EXPECT_EQ(write_conversation_pretty(f),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"title\": \"New Chat\",\n"
            "  \"createdAt\": \"2026-01-01T00:00:00+00:00\",\n"
            "  \"updatedAt\": \"2026-01-01T00:00:00.5+00:00\",\n"
            "  \"messages\": []\n"
            "}");
}

// A missing origin is written as null rather than dropped, an empty images list stays on one line,
// and an empty thinking string is still emitted.
TEST(JsonWriter, MessagesLayoutWithAndWithoutImagesAndOrigin) {
  ConversationFile f{"c1", "T", "a", "b", {}};
  f.messages.push_back({"m1", "c1", "user", "hi\n\"you\"", std::string("local"), "k1", "t1", {}, ""});
  f.messages.push_back({"m2", "c1", "agent", "ok", std::nullopt, "k2", "t2", {"img1", "img2"}, "hmm"});
  EXPECT_EQ(write_conversation_pretty(f),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"title\": \"T\",\n"
            "  \"createdAt\": \"a\",\n"
            "  \"updatedAt\": \"b\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"id\": \"m1\",\n"
            "      \"conversation_id\": \"c1\",\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"hi\\n\\\"you\\\"\",\n"
            "      \"origin\": \"local\",\n"
            "      \"client_id\": \"k1\",\n"
            "      \"created_at\": \"t1\",\n"
            "      \"images\": [],\n"
            "      \"thinking\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"m2\",\n"
            "      \"conversation_id\": \"c1\",\n"
            "      \"role\": \"agent\",\n"
            "      \"content\": \"ok\",\n"
            "      \"origin\": null,\n"
            "      \"client_id\": \"k2\",\n"
            "      \"created_at\": \"t2\",\n"
            "      \"images\": [\n"
            "        \"img1\",\n"
            "        \"img2\"\n"
            "      ],\n"
            "      \"thinking\": \"hmm\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, SettingsLayout) {
  // An empty map prints as {} with no newline inside.
  EXPECT_EQ(write_settings_pretty({}), "{}");
  EXPECT_EQ(write_settings_pretty({{"api_key", "k\"1"}}), "{\n  \"api_key\": \"k\\\"1\"\n}");
  EXPECT_EQ(write_settings_pretty({{"api_key", ""}, {"theme", "dark"}}),
            "{\n  \"api_key\": \"\",\n  \"theme\": \"dark\"\n}");
}

// Listing rows use the compact form with no spaces, and non-ASCII bytes are not escaped.
TEST(JsonWriter, CompactRow) {
  EXPECT_EQ(row_json({"i", "T \"q\" \xC3\xA9", "c", "u"}),
            "{\"id\":\"i\",\"title\":\"T \\\"q\\\" \xC3\xA9\",\"createdAt\":\"c\",\"updatedAt\":\"u\"}");
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  ConversationFile f{"c/1", "T\t\x01", "a", "b", {}};
  std::string all_controls;
  // All control bytes from 0x00 to 0x1f, plus a backslash, quote, slash and a four-byte UTF-8
  // sequence, must come back unchanged.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  f.messages.push_back({"m", "c", "r", all_controls + "\\\"/\xF0\x9F\x98\x80", std::nullopt, "k", "t", {"x"}, "y"});
  auto back = parse_conversation_file(write_conversation_pretty(f));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

}  // namespace
}  // namespace zelka
