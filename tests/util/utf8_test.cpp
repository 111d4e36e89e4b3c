// UTF-8 as the page sees it.

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelka::utf8 {
namespace {

// The cases expect a truncated but possibly valid prefix ("\xE2\x82") to become one U+FFFD, while
// each byte of an overlong form, a surrogate or a value above U+10FFFF gets its own replacement.
TEST(Utf8, LossyDecodingReplacesEachIllFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong: each byte stands alone
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy(in), out);
  // valid must hold exactly when lossy leaves the input unchanged, so every case also checks
  // validity; the embedded NUL case shows a zero byte is kept and counts as valid.
  for (const auto& [in, out] : cases) EXPECT_EQ(valid(in), in == out) << in;
}

TEST(Utf8, SequenceLengthAndFirstInvalidByte) {
  struct Case {
    std::string bytes;
    std::size_t length;  // of the sequence at the start; 0: none
    char32_t code_point;
    // Offset of the first byte that starts no valid sequence, or the size when all are valid:
    // "ok\xC3\xA9\xF5" gives 4, "\xC3\xA9x" gives 3.
    std::size_t first_invalid;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"a\xFF", 1, U'a', 1},
      {"\xC3\xA9x", 2, U'\u00E9', 3},
      {"\xE2\x82\xAC", 3, U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', 4},
      {"\xE2\x82", 0, 0, 0},          // truncated
      {"\xC0\xAF", 0, 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\x80", 0, 0, 0},              // lone continuation
      {"ok\xC3\xA9\xF5", 1, U'o', 4},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(sequence_length(c.bytes, cp), c.length) << c.bytes;
    // With no sequence found, cp is not checked.
    if (c.length != 0) EXPECT_EQ(cp, c.code_point) << c.bytes;
    EXPECT_EQ(first_invalid(c.bytes), c.first_invalid) << c.bytes;
  }
}

}  // namespace
}  // namespace zelka::utf8
