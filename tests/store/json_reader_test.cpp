/*
 * Checks the store's JSON readers: the full conversation reader, the summary reader that checks
 * messages without keeping them, and the settings reader. Inputs are built from fixed texts by
 * adding or removing members, and most faults are checked down to the exact message with its line
 * and column. Images read from shared text are tested for pointing into that text and keeping it
 * alive. Strings are cross-checked against plain_read, a slow reference reader that goes one byte
 * at a time, across random bodies of every length, and the summary reader must agree with the full
 * reader in each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "store/json_reader.h"
#include "store/json_text.h"
#include "util/utf8.h"

namespace zelka {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 68 bytes long, so a byte appended after it sits at column 69.
const std::string kEmptyConversation = R"({"id":"a","title":"t","createdAt":"c","updatedAt":"u","messages":[]})";

// The prefix is 65 bytes, so the messages value starts at column 66; for example, "{}" is reported
// at 66 and "\"abc\"" at 70, its last byte.
std::string with_messages(const std::string& messages) {
  return R"({"id":"a","title":"t","createdAt":"c","updatedAt":"u","messages":)" + messages + "}";
}

// Every message field is present; images holds one entry, "i".
const std::string kMessage =
    R"({"id":"m","conversation_id":"a","role":"user","content":"x","origin":"local","client_id":"k","created_at":"t","images":["i"],"thinking":"th"})";

// Removes the key's member together with one neighbouring comma. If a `,"` follows the key, the
// member is erased up to and including that comma. For the last member ("thinking"), the erase
// runs from the comma before it to just before the closing brace.
std::string message_without(const std::string& key) {
  std::string m = kMessage;
  const auto start = m.find("\"" + key + "\"");
  const auto comma = m.find(",\"", start);
  if (comma == std::string::npos) {
    m.erase(m.rfind(',', start), m.size() - 1 - m.rfind(',', start));
  } else {
    m.erase(start, comma + 1 - start);
  }
  return m;
}

// The member is placed first, right after the opening brace; value is raw JSON text.
std::string message_with(const std::string& key, const std::string& value) {
  return message_without(key).insert(1, "\"" + key + "\":" + value + ",");
}

TEST(ConversationReader, ExactErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"a","title":"t","title":"u"})", "duplicate field `title` at line 1 column 29"},
      {R"({"id":"a","title":"t","createdAt":"c","updatedAt":"u"})", "missing field `messages` at line 1 column 54"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {kEmptyConversation + "x", "trailing characters at line 1 column 69"},
      {kEmptyConversation + "\n\n  }", "trailing characters at line 3 column 3"},
      {"[]", "invalid type: sequence, expected struct ConversationFile at line 1 column 1"},
      {"\"text\"", "invalid type: string \"text\", expected struct ConversationFile at line 1 column 6"},
      {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"\xEF\xBB\xBF" + kEmptyConversation, "expected value at line 1 column 1"},
      {"{\"id\":\"a\xFF\"}", "invalid UTF-8 at line 1 column 9"},
      // Bytes that are not UTF-8 are the fault, even after a fault of the JSON
      // and outside any string; valid UTF-8 outside a string is a JSON fault.
      {"{\"id\":tru, \"x\":\"\xFF\"}", "invalid UTF-8 at line 1 column 17"},
      {"{\"id\":\"a\"\xFF}", "invalid UTF-8 at line 1 column 10"},
      {"{\"id\":\xC3\xA9}", "expected value at line 1 column 7"},
      {"{\"id\":\"\xC3\"}", "invalid UTF-8 at line 1 column 8"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":"a" "title":"t"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":[1,])", "trailing comma at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"id":1e999})", "number out of range at line 1 column 11"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"id":"\ud83d"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {with_messages("{}"), "invalid type: map, expected a sequence at line 1 column 66"},
      {with_messages("\"abc\""), "invalid type: string \"abc\", expected a sequence at line 1 column 70"},
      {with_messages("[1]"), "invalid type: integer `1`, expected struct MessageRow at line 1 column 67"},
      {with_messages("[true]"), "invalid type: boolean `true`, expected struct MessageRow at line 1 column 70"},
      {with_messages("[1.5]"), "invalid type: floating point `1.5`, expected struct MessageRow at line 1 column 69"},
  };
  for (const auto& c : cases) {
    auto r = parse_conversation_file(c.input);
    ASSERT_FALSE(r) << "accepted: " << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
}

// Checks which message fields may be missing or null: origin may be absent or null, images and
// thinking may be absent but not null, and id, client_id and created_at are required. Only the
// start of each message is compared, because columns depend on where the member landed.
TEST(ConversationReader, MessageFieldRules) {
  struct Case {
    std::string message;
    std::string error_start;  // empty: accepted
  };
  const Case cases[] = {
      {kMessage, ""},
      {message_without("origin"), ""},
      {message_with("origin", "null"), ""},
      {message_without("images"), ""},
      {message_without("thinking"), ""},
      {message_with("origin", "5"), "invalid type: integer `5`, expected a string"},
      {message_with("images", "null"), "invalid type: null, expected a sequence"},
      {message_with("images", "[\"a\",null]"), "invalid type: null, expected a string"},
      {message_with("thinking", "null"), "invalid type: null, expected a string"},
      {message_with("content", "{\"a\":1}"), "invalid type: map, expected a string"},
      {message_without("client_id"), "missing field `client_id`"},
      {message_without("id"), "missing field `id`"},
      {message_without("created_at"), "missing field `created_at`"},
      {message_with("role", "\"agent\"").insert(1, "\"role\":\"x\","), "duplicate field `role`"},
  };
  for (const auto& c : cases) {
    auto r = parse_conversation_file(with_messages("[" + c.message + "]"));
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << c.message << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_THAT(r.error(), StartsWith(c.error_start + " at line 1 column ")) << c.message;
    }
  }
}

// The unknown "extra" member, with nested values of every kind, is skipped. The first message
// lacks origin and reads as no value; the second lacks images and reads as an empty list, while
// its origin stays "local".
TEST(ConversationReader, DefaultsAndUnknownKeys) {
  const std::string text = with_messages("[" + message_without("origin") + "," + message_without("images") + "]")
                               .insert(1, R"("extra":{"deep":[1,-2.5e3,true,false,null,"s\u00e9"]},)");
  auto r = parse_conversation_file(text);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_FALSE(r->messages[0].origin.has_value());
  EXPECT_EQ(r->messages[1].origin, "local");
  EXPECT_TRUE(r->messages[1].images.empty());

  // A missing thinking field reads as empty text.
  auto bare = parse_conversation_file(with_messages("[" + message_without("thinking") + "]"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->messages[0].thinking, "");
  EXPECT_EQ(bare->messages[0].images, std::vector<SharedText>{"i"});
}

TEST(ConversationReader, ImagesShareTheTextTheyWereReadFrom) {
  // Read from shared text, an image without escapes points into it and keeps
  // it alive after everyone else has let it go; one with escapes is decoded
  // into a copy of its own. Read from a plain view, every image is a copy.
  const std::string source =
      with_messages("[" + message_with("images", R"(["data:image/png;base64,QUJD", "data:\/x\"y", ""])") + "]");
  auto text = std::make_shared<const std::string>(source);
  auto shared = parse_conversation_file(text);
  const auto copied = parse_conversation_file(std::string_view(source));
  ASSERT_TRUE(shared) << shared.error();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*shared, *copied);
  // True when the image's bytes lie inside the source buffer, judged by pointer comparison.
  const auto within = [&](const SharedText& image) {
    return image.data() >= text->data() && image.data() + image.size() <= text->data() + text->size();
  };
  const std::vector<SharedText>& images = shared->messages[0].images;
  ASSERT_EQ(images.size(), 3u);
  EXPECT_TRUE(within(images[0]));
  // This image holds the escapes \/ and \", so its text is decoded into its own copy.
  EXPECT_FALSE(within(images[1]));
  for (const SharedText& image : copied->messages[0].images) EXPECT_FALSE(within(image)) << image;
  const std::weak_ptr<const std::string> watch = text;
  text.reset();
  // Our pointer is gone, yet the first image still holds the buffer.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(images[0].view(), "data:image/png;base64,QUJD");
  EXPECT_EQ(images[1].view(), "data:/x\"y");
  EXPECT_EQ(images[2].view(), "");
  shared = parse_conversation_file(kEmptyConversation);
  // Replacing the result drops the last image that held the buffer, so it is freed.
  EXPECT_TRUE(watch.expired());
}

// Numbers beyond a double and surrogates that are not half of a pair are
// JSON whose meaning is left to the reader. A member the record does not know
// is dropped whatever such value it holds, at any depth and on messages too;
// the same values where the record expects a value keep their faults.
TEST(ConversationReader, UnknownMembersHoldAnyValueKnownFieldsKeepTheirFaults) {
  // 400 digits, far beyond the largest finite double, which has 309 digits before the point.
  const std::string digits400 = "1" + std::string(399, '7');
  const std::string dropped[] = {
      "1e400",
      "-1e999",
      "1E+400",
      digits400,
      "-" + digits400,
      digits400 + ".5e10",
      "123456789012345678901234567890",
      "-0.0e-999",
      R"("\ud800")",
      R"("\udc00")",
      R"("\udfff\ud800")",
      R"("x\ud800\u0041y")",
      R"("\udbff\udbff\udfff")",
      R"(["\ud800", 1e400, -1e999, )" + digits400 + "]",
      R"({"a": {"b": [{"c": "\udc00"}, 1e400]}, "\ud800": -1e999})",
  };
  for (const std::string& value : dropped) {
    SCOPED_TRACE(value);
    // Each value appears three times: in an unknown member inside the message, in an unknown
    // top-level member, and under a key that is itself a lone surrogate.
    const std::string message = message_with("content", "\"kept\"").insert(1, "\"later\":" + value + ",");
    const std::string text =
        with_messages("[" + message + "]").insert(1, "\"x\": " + value + ", " + "\"\\ud800\": " + value + ", ");
    auto full = parse_conversation_file(text);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->id, "a");
    ASSERT_EQ(full->messages.size(), 1u);
    EXPECT_EQ(full->messages[0].content, "kept");
    EXPECT_EQ(full->messages[0].images, std::vector<SharedText>{"i"});
    // The summary reader must skip the same members and produce the row derived from the full
    // result.
    auto summary = parse_conversation_summary(text);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, ConversationRow::from(*full));
  }

  struct Case {
    std::string input;
    std::string error;
  };
  // In known fields the same values fail, with the same text from both readers. For example,
  // "{\"id\":" is 6 bytes, so the 400 digits end at column 406.
  const Case kept[] = {
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":-1e999})", "number out of range at line 1 column 12"},
      {"{\"id\":" + digits400 + "}", "number out of range at line 1 column 406"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"title":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"createdAt":"a\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 27"},
      {R"({"messages":1e400})", "number out of range at line 1 column 17"},
      {R"({"messages":"\ud800"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"messages":[-1e999]})", "number out of range at line 1 column 19"},
      {with_messages("[" + message_with("content", R"("\udc00")") + "]"),
       "lone leading surrogate in hex escape at line 1 column 84"},
      {with_messages("[" + message_with("origin", "1e400") + "]"), "number out of range at line 1 column 81"},
      {with_messages("[" + message_with("images", R"(["ok", "\ud800"])") + "]"),
       "unexpected end of hex escape at line 1 column 91"},
      {with_messages("[" + message_with("thinking", R"("\ud800x")") + "]"),
       "unexpected end of hex escape at line 1 column 86"},
      // Dropped values are still read: they must be JSON.
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\ud80"})", "invalid escape at line 1 column 12"},
      {R"({"x":"\ud800\u12"})", "invalid escape at line 1 column 17"},
      {R"({"x":["\q"]})", "invalid escape at line 1 column 9"},
      {R"({"\ud800" 1})", "expected `:` at line 1 column 11"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
  };
  for (const Case& c : kept) {
    auto r = parse_conversation_file(c.input);
    ASSERT_FALSE(r) << "accepted: " << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
    auto summary = parse_conversation_summary(c.input);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), c.error);
  }

  // Settings are text to write back: a key or value that is not text makes
  // the whole file unreadable, as any other fault does.
  EXPECT_EQ(parse_settings(R"({"\ud800":"x"})"), std::nullopt);
  EXPECT_EQ(parse_settings(R"({"api_key":"\udc00"})"), std::nullopt);
  EXPECT_EQ(parse_settings(R"({"api_key":1e400})"), std::nullopt);
}

TEST(ConversationReader, MembersInAnyOrderWithWhitespaceAndEscapedKeys) {
  auto r = parse_conversation_file(
      " \r\n\t{ \"messages\" : [ ] , \"upd\\u0061tedAt\":\"u\",\"createdAt\":\"c\",\"title\":\"\\ud83d\\ude00 \\/\\n\","
      "\"id\":\"a\" }\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->updated_at, "u");
  EXPECT_EQ(r->title, "\xF0\x9F\x98\x80 /\n");
}

// nested(n) puts n nested arrays in an extra member "x" ahead of the conversation's own members;
// substr(1) drops the empty conversation's opening brace. With the top-level object counted as one
// level, kMaxJsonDepth - 1 arrays reach exactly the limit and are accepted, and one more array is
// rejected.
TEST(ConversationReader, NestingDepthIsBounded) {
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "," + kEmptyConversation.substr(1);
  };
  // The top-level object is one level.
  EXPECT_TRUE(parse_conversation_file(nested(kMaxJsonDepth - 1)));
  auto deep = parse_conversation_file(nested(kMaxJsonDepth));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error(), StartsWith("recursion limit exceeded at line 1 column "));
  // Far deeper input must not exhaust the stack either.
  auto very_deep = parse_conversation_file(nested(1'000'000));
  ASSERT_FALSE(very_deep);
  EXPECT_THAT(very_deep.error(), StartsWith("recursion limit exceeded"));
}

// Every proper prefix, including the empty one, must fail with a positioned message.
TEST(ConversationReader, TruncatedFilesNeverParse) {
  const std::string full = with_messages("[" + kMessage + "," + kMessage + "]");
  ASSERT_TRUE(parse_conversation_file(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = parse_conversation_file(std::string_view(full).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_THAT(r.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << n;
  }
}

TEST(ConversationReader, DecodesEveryEscapeWhereverItStands) {
  struct Case {
    std::string escaped;
    std::string decoded;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20ac\ud83d\ude00)", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"(\\\\\\\")", "\\\\\\\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // Runs of every length around the copy's steps before and after the
  // escapes; the title is the last member, so its end is near the text's end.
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 200; ++before) {
      // The after lengths fall on both sides of 32 and 64.
      for (std::size_t after : {0, 1, 31, 32, 33, 64}) {
        const std::string run_before(before, 'a');
        const std::string run_after(after, 'z');
        // The escape occurs twice, once after the leading run and once just before the closing
        // quote.
        const std::string text = R"({"id":"a","createdAt":"c","updatedAt":"u","messages":[],"title":")" + run_before +
                                 c.escaped + run_after + c.escaped + "\"}";
        auto r = parse_conversation_file(text);
        ASSERT_TRUE(r) << r.error() << " in " << text;
        ASSERT_EQ(r->title, run_before + c.decoded + run_after + c.decoded) << text;
      }
    }
  }
}

TEST(ConversationReader, HugeStringsAndNul) {
  const std::string big(5'000'000, 'Q');
  auto r = parse_conversation_file(with_messages("[" + message_with("content", "\"" + big + "\\u0000\"") + "]"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->messages[0].content.size(), big.size() + 1);
  EXPECT_EQ(r->messages[0].content.back(), '\0');

  // Escapes all through a string far longer than the reader's first room for
  // decoded text, so the room grows while one-byte and \u escapes are read.
  std::string escaped;
  std::string decoded;
  // Each repetition is 12 escaped bytes that decode to 6, so the string is 480,000 bytes and
  // decodes to 240,000.
  for (int i = 0; i < 40'000; ++i) {
    escaped += "ab\\n\\u00e9\\\\";
    decoded += "ab\n\xC3\xA9\\";
  }
  auto dense = parse_conversation_file(with_messages("[" + message_with("content", "\"" + escaped + "\"") + "]"));
  ASSERT_TRUE(dense) << dense.error();
  EXPECT_EQ(dense->messages[0].content, decoded);
}

// For each input both readers must succeed or fail together; on failure the messages match, and on
// success the summary equals the row derived from the full result.
TEST(ConversationSummary, AgreesWithTheFullReader) {
  const std::string inputs[] = {
      with_messages("[" + kMessage + "]"),
      with_messages("[" + message_without("client_id") + "]"),
      with_messages("[" + message_with("images", "null") + "]"),
      kEmptyConversation + "x",
      // Messages are checked, not kept: their bytes must still be UTF-8.
      with_messages("[" + message_with("content", "\"ok \xE9 not\"") + "]"),
      with_messages("[" + message_with("thinking", "\"\\n\xF0\x9F\x98\"") + "]"),
      with_messages("[" + message_with("content", "\"caf\xC3\xA9 \\u00e9\"") + "]"),
  };
  for (const auto& text : inputs) {
    auto full = parse_conversation_file(text);
    auto summary = parse_conversation_summary(text);
    ASSERT_EQ(full.ok(), summary.ok()) << text;
    if (full) {
      EXPECT_EQ(*summary, ConversationRow::from(*full));
    } else {
      EXPECT_EQ(summary.error(), full.error());
    }
  }
}

// What a string starting at `from` reads as, byte by byte: the decoded text
// and the offset of its closing quote, or the message of its first fault.
struct PlainRead {
  std::string text;
  std::size_t close = 0;
  std::string fault;  // empty: the string ended at `close`
};

// Reads a string body the slow way and reports the first fault in the order the branches test.
// Bytes of 0x80 and above are copied unchecked; callers test UTF-8 separately with
// utf8::first_invalid.
PlainRead plain_read(std::string_view s, std::size_t from) {
  PlainRead r;
  // Reads exactly four hex digits starting at `at`, failing if fewer than four bytes remain; (c |
  // 0x20) turns an upper-case letter into lower case before it is converted.
  const auto hex4 = [&](std::size_t at, std::uint32_t& unit) {
    if (s.size() - at < 4) return false;
    unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s[i];
      const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!digit) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  };
  // Encodes a code point as 1 to 4 bytes. For example, U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3,
  // then 0x80 | (0xE9 & 0x3F) = 0xA9.
  const auto append_utf8 = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      r.text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.text += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      r.text += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      r.text += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
  };
  std::size_t i = from;
  for (;;) {
    // The input ended before the closing quote.
    if (i == s.size()) return r.fault = "EOF while parsing a string", r;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return r.close = i, r;
    // Raw bytes below 0x20 are faults; 0x7F is copied like any other byte.
    if (c < 0x20) return r.fault = "control character (\\u0000-\\u001F) found while parsing a string", r;
    if (c != '\\') {
      r.text.push_back(s[i++]);
      continue;
    }
    // A backslash that is the last byte counts as the end of input.
    if (i + 1 == s.size()) return r.fault = "EOF while parsing a string", r;
    const char e = s[i + 1];
    const std::string_view simple_from = "\"\\/bfnrt";
    const std::string_view simple_to = "\"\\/\b\f\n\r\t";
    if (const auto k = simple_from.find(e); k != std::string_view::npos) {
      r.text.push_back(simple_to[k]);
      i += 2;
      continue;
    }
    std::uint32_t unit = 0;
    if (e != 'u' || !hex4(i + 2, unit)) return r.fault = "invalid escape", r;
    i += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return r.fault = "lone leading surrogate in hex escape", r;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return r.fault = "unexpected end of hex escape", r;
      if (!hex4(i + 2, low)) return r.fault = "invalid escape", r;
      if (low < 0xDC00 || low > 0xDFFF) return r.fault = "lone leading surrogate in hex escape", r;
      i += 6;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(unit);
  }
}

TEST(ConversationReader, StringsAgreeWithAByteByByteReadAcrossEveryBoundary) {
  // Few kinds of pieces, many of them special, in bodies of up to 200 bytes:
  // runs of backslashes, escaped quotes, \u and faulty escapes, a backslash as
  // the body's last byte, and bytes of every kind above ASCII all occur, at
  // every offset from the steps in which the reader scans.
  const std::string pieces[] = {"a",
                                "b",
                                "\\",
                                "\\",
                                "\\",
                                "\"",
                                "n",
                                "u",
                                "\n",
                                "\x1F",
                                "\x7F",
                                "/",
                                "\xC3\xA9",
                                "\xE6\x97\xA5",
                                "\xF0\x9F\x98\x80",
                                "\xC3",
                                "\xA9",
                                "\xED\xA0\x80",
                                "\xE0\x80\x80",
                                "\xF4\x90\x80\x80",
                                "\\u00e9",
                                "\\ud83d",
                                "\\ude00",
                                "\\u12"};
  // Fixed seeds make every round reproducible.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  const std::string head = R"({"id":"a","createdAt":"c","updatedAt":"u","messages":[],"title":")";
  for (int round = 0; round < 20000; ++round) {
    // Body lengths cycle through 0 to 199 as the rounds go on.
    const std::size_t length = static_cast<std::size_t>(round % 200);
    std::string body;
    // Mostly plain bytes, so reads also get far into long bodies.
    while (body.size() < length) {
      if (roll(rng) < 85) {
        // Plain bytes follow their position through the alphabet, so no plain byte is ever
        // special.
        body.push_back(static_cast<char>('a' + body.size() % 26));
      } else {
        body += pieces[pick(rng)];
      }
    }
    const std::string text = head + body + "\"}";
    const auto r = parse_conversation_file(text);
    const std::string where = "round " + std::to_string(round) + ": " + body;
    // A message's content is decoded by the full reader and only checked by
    // the listing's: both must see the same string end and the same fault.
    const std::string in_message = with_messages("[" + message_with("content", "\"" + body + "\"") + "]");
    const auto full = parse_conversation_file(in_message);
    const auto summary = parse_conversation_summary(in_message);
    ASSERT_EQ(full.ok(), summary.ok()) << where;
    if (!full) {
      ASSERT_EQ(full.error(), summary.error()) << where;
    } else {
      // 11 is the length of "\"content\":\"", so the reference read starts at the first byte of
      // the content.
      ASSERT_EQ(full->messages[0].content, plain_read(in_message, in_message.find("\"content\":\"") + 11).text)
          << where;
    }
    // Any invalid UTF-8 anywhere in the text takes precedence over JSON faults.
    if (utf8::first_invalid(text) != text.size()) {
      ASSERT_FALSE(r) << where;
      ASSERT_THAT(r.error(), StartsWith("invalid UTF-8 at line ")) << where;
      continue;
    }
    const PlainRead expected = plain_read(text, head.size());
    if (!expected.fault.empty()) {
      ASSERT_FALSE(r) << where;
      ASSERT_THAT(r.error(), StartsWith(expected.fault + " at line ")) << where;
    } else if (expected.close == head.size() + body.size()) {
      ASSERT_TRUE(r) << where << " -> " << r.error();
      ASSERT_EQ(r->title, expected.text) << where;
    } else {
      // The body held a quote of its own: what follows it is not JSON.
      ASSERT_FALSE(r) << where;
    }
  }
}

// The last of duplicate keys wins and unknown string keys are kept. Any non-string value, nesting,
// non-object top level, trailing text, truncation or invalid UTF-8 (here an overlong 0xC0 0xAF)
// rejects the whole file.
TEST(SettingsReader, AllOrNothing) {
  struct Case {
    std::string text;
    std::optional<SettingsMap> expected;
  };
  const Case cases[] = {
      {"{}", SettingsMap{}},
      {" {\"api_key\": \"k\"} \n", SettingsMap{{"api_key", "k"}}},
      {R"({"api_key":"a","api_key":"b"})", SettingsMap{{"api_key", "b"}}},
      {R"({"api_key":"a","other":"x"})", SettingsMap{{"api_key", "a"}, {"other", "x"}}},
      {"", std::nullopt},
      {R"({"api_key":5})", std::nullopt},
      {R"({"api_key":null})", std::nullopt},
      {R"({"a":{"b":"c"}})", std::nullopt},
      {R"(["api_key","k"])", std::nullopt},
      {R"({"api_key":"k"} x)", std::nullopt},
      {R"({"api_key":"k")", std::nullopt},
      {"{\"api_key\":\"\xC0\xAF\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zelka
