// UTF-8 as the page sees it.

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelka::utf8 {
namespace {

TEST(Utf8, LossyDecodingReplacesEachIllFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},           // truncated: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte stands alone
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy(in), out);
  for (const auto& [in, out] : cases) EXPECT_EQ(valid(in), in == out) << in;
}

}  // namespace
}  // namespace zelka::utf8
