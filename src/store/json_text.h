#pragma once
// Low-level pieces shared by the JSON reader and writer of the store.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelka::json_text {

// Returns the first byte in [p, end) that is '"', '\\' or below U+0020: the
// bytes that end a plain run inside a JSON string, both when reading and when
// writing. Returns end when there is none. Strings here hold whole images, so
// this loop is where the time goes: one portable loop over the compiler's own
// 16-byte vectors, which it builds for whatever processor it targets.
const char* find_special(const char* p, const char* end) noexcept;

// The same, OR-ing the bytes stepped over into seen: its top bit then says
// whether one of them may be above ASCII (never wrong when clear).
const char* find_special(const char* p, const char* end, unsigned char& seen) noexcept;

// What each one-byte escape (\" \\ \/ \b \f \n \r \t) stands for, by the
// byte after the backslash; 0 for every other byte ('u' and faults).
inline constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// For a string that is only checked: like find_special with seen, but it
// steps over the one-byte escapes (\" \\ \/ \b \f \n \r \t) itself, so it
// stops only at a '"', a control byte, a backslash that starts any other
// escape (\u or a fault), or at end. Chat text has an escape every few dozen
// bytes; each block's special bytes are found once, not again per escape.
const char* skip_simple_escapes(const char* p, const char* end, unsigned char& seen) noexcept;

// How deep the arrays and objects of a JSON text nest, strings skipped, by
// one loop over the bytes: the parser has no depth limit, and copying or
// writing a value back out recurses, so text from outside is measured with
// this before it is parsed. The text need not be valid JSON.
std::size_t nesting_depth(std::string_view text) noexcept;

// Appends s as a quoted JSON string: only '"', '\\' and control characters are
// escaped (\b \t \n \f \r, else \u00xx); everything else, "/" and non-ASCII
// included, is copied as it stands.
void append_quoted(std::string& out, std::string_view s);

// Appends a member's key, `"key":`, after a comma unless it is the object's
// first. Keys are the records' constants: plain ASCII with nothing to escape.
inline void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace zelka::json_text
