/*
 * Table-driven checks of the text helpers: status lines and reason phrases, the 2xx success range,
 * cutting UTF-8 at a character boundary, decoding a body by charset or byte-order mark, the
 * 300-byte body excerpt, and the header and host predicates. Each test walks an array of cases and
 * streams the case's code, name or value into the failure message, so a failing row is identified
 * directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/http_text.h"

namespace zelka::net {
namespace {

// Builds inputs of an exact byte length, so the case tables can place a multi-byte character at a
// chosen offset from the cut limit.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Known codes come back as the code plus its reason phrase. Codes without a phrase, including gaps
// inside known ranges such as 306 and 509, get the fixed unknown marker. reason_phrase gives only
// the phrase, and an empty string for an unknown code.
TEST(HttpText, StatusTextNamesStandardCodesAndMarksUnknownOnes) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_text(c.code), c.text) << c.code;
  }
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "");
}

// Both edges are checked: 199 and 300 fall outside, 200 and 299 inside, so an off-by-one on either
// bound fails here.
TEST(HttpText, SuccessMeansTwoHundredToTwoNinetyNine) {
  const std::pair<int, bool> cases[] = {{199, false}, {200, true},  {204, true},
                                        {299, true},  {300, false}, {404, false}};
  for (const auto& [code, ok] : cases) EXPECT_EQ(is_success(code), ok) << code;
}

// Example: 299 'a' bytes followed by a two-byte sequence at offsets 299 and 300, with a limit of
// 300. Keeping 300 bytes would split the sequence, so the cut drops back to 299. With 298 'a'
// bytes the sequence ends exactly at the limit, so all 300 bytes stay.
TEST(HttpText, CutStopsAtTheLastWholeCharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::size_t expected_size;
  };
  const Case cases[] = {
      {"ascii longer than the limit", repeat('a', 1000), 300, 300},
      {"exactly the limit", repeat('a', 300), 300, 300},
      {"shorter than the limit", repeat('a', 12), 300, 12},
      {"two-byte character across the mark", repeat('a', 299) + "\xC3\xA9" + repeat('b', 50), 300, 299},
      {"two-byte character ending at the mark", repeat('a', 298) + "\xC3\xA9" + repeat('b', 50), 300, 300},
      {"three-byte character across the mark", repeat('a', 298) + "\xE2\x82\xAC" + "tail", 300, 298},
      {"four-byte character across the mark", repeat('a', 297) + "\xF0\x9F\x98\x80" + "tail", 300, 297},
      {"character right after the mark", repeat('a', 300) + "\xC3\xA9", 300, 300},
      {"limit zero", "abc", 0, 0},
      {"empty", "", 300, 0},
  };
  for (const Case& c : cases) {
    const std::string_view cut = cut_at_char_boundary(c.text, c.max);
    EXPECT_EQ(cut.size(), c.expected_size) << c.name;
    // Comparing against a prefix of the input checks content as well as length, so a result of the
    // right size taken from the wrong place still fails.
    EXPECT_EQ(cut, std::string_view(c.text).substr(0, c.expected_size)) << c.name;
  }
}

// The expected outputs show several rules. The charset label may be quoted and in any letter case.
// Latin-1 and windows-1252 are mapped to UTF-8, us-ascii is read as windows-1252, and an unknown
// label is read as UTF-8. A byte-order mark wins over the label and is dropped. Most rejected
// bytes each become one replacement, but a truncated multi-byte prefix before ASCII collapses into
// a single one.
TEST(HttpText, DecodingFollowsTheCharsetAndReplacesBrokenBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string content_type;
    std::string expected;
  };
  // The three-byte UTF-8 form of the replacement character, used to build the expected outputs.
  const std::string fffd = "\xEF\xBF\xBD";
  // Literals are split where a hex digit follows a \x escape, because the escape would otherwise
  // swallow that digit. The std::string(ptr, len) forms keep embedded NUL bytes that a plain
  // literal would stop at.
  const Case cases[] = {
      {"plain utf-8", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"no content type", "hello", "", "hello"},
      {"lone continuation byte", "a\x80z", "", "a" + fffd + "z"},
      {"truncated sequence at the end", "ab\xC3", "", "ab" + fffd},
      {"truncated three-byte sequence then ascii",
       "\xE2\x82"
       "A",
       "", fffd + "A"},
      {"overlong lead", "\xC0\xAF", "", fffd + fffd},
      {"bad second byte after F0", "\xF0\x80", "", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", "", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "", fffd + fffd + fffd + fffd},
      {"latin-1 label", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"windows-1252 euro",
       "\x80"
       "5",
       "text/html;charset=windows-1252",
       "\xE2\x82\xAC"
       "5"},
      {"ascii label is windows-1252", "\x93q\x94", "text/plain; charset=us-ascii", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"quoted utf-8 label", "\xC3\xA9", "text/plain; charset=\"UTF-8\"", "\xC3\xA9"},
      {"unknown label falls back to utf-8", "\xC3\xA9", "text/plain; charset=koi8-r", "\xC3\xA9"},
      {"utf-8 byte-order mark is dropped", "\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {"utf-16le by byte-order mark", std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {"utf-16be by label", std::string("\0h\0\xE9", 4), "text/plain; charset=utf-16be", "h\xC3\xA9"},
      {"utf-16 surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {"utf-16 odd byte", std::string("h\0x", 3), "text/plain; charset=utf-16le", "h" + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.expected) << c.name;
  }
}

// The limit applies to the decoded UTF-8 output. A broken 300th byte becomes a three-byte
// replacement that would cross the limit, so it is dropped. 200 latin-1 bytes grow to 400 output
// bytes and are cut to 150 whole two-byte characters.
TEST(HttpText, BodyExcerptIsAtMostThreeHundredBytesOfWholeCharacters) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"1,000 ascii bytes", repeat('x', 1000), "text/plain", repeat('x', 300)},
      {"short body", "Not here", "text/plain", "Not here"},
      {"two-byte character on bytes 300 and 301", repeat('x', 299) + "\xC3\xA9" + repeat('y', 700), "",
       repeat('x', 299)},
      {"broken byte at 300 becomes a three-byte replacement", repeat('x', 299) + "\xFF" + repeat('y', 10), "",
       repeat('x', 299)},
      {"latin-1 doubles the bytes", repeat('\xE9', 200), "text/plain; charset=latin1",
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_excerpt(c.body, c.content_type), c.expected) << c.name;
  }
}

// A value with any byte outside visible ASCII other than tab comes back empty as a whole, not
// filtered, as the UTF-8, DEL and control cases expect.
TEST(HttpText, VisibleHeaderTextKeepsOnlyVisibleAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"application/octet-stream", "application/octet-stream"},
      {"text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"a\tb", "a\tb"},
      {"", ""},
      {"caf\xC3\xA9", ""},
      {"a\x7f", ""},
      {"a\x01", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(visible_header_text(value), expected) << value;
}

// Values may hold tab and non-ASCII bytes, but no CR, LF, NUL or other control byte including DEL.
// That keeps a value from splitting into an extra header line. Names must be non-empty and refuse
// space, colon and control bytes.
TEST(HttpText, HeaderValuesWithControlCharactersAreRefused) {
  const std::pair<std::string, bool> values[] = {
      {"Bearer abc", true},
      {"", true},
      {"with\ttab", true},
      {"caf\xC3\xA9", true},
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& [value, ok] : values) EXPECT_EQ(is_valid_header_value(value), ok) << value;

  const std::pair<std::string, bool> names[] = {
      {"Authorization", true}, {"Content-Type", true}, {"x_custom.1~", true}, {"", false},
      {"Bad Name", false},     {"X:Y", false},         {"X\r\nY", false},     {std::string("X\0", 2), false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_valid_header_name(name), ok) << name;
}

// Only these count as loopback: localhost in any letter case, any full dotted 127.x.x.x address,
// and the IPv6 loopback in short, bracketed or expanded form. The short form 127.1, the
// unspecified addresses, an IPv4-mapped address and names that merely contain a loopback name do
// not.
TEST(HttpText, LoopbackHostsAreLocalhostAndTheLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"192.0.2.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"[::2]", false},
      {"[::ffff:192.0.2.1]", false},
      {"127.1", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"mylocalhost", false},
      {"", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(is_loopback_host(host), ok) << host;
}

}  // namespace
}  // namespace zelka::net
