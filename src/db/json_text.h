#pragma once
// Low-level pieces shared by the JSON reader and writer of the store.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelka::json_text {

// Returns the first byte in [p, end) that is '"', '\\' or below U+0020: the
// bytes that end a plain run inside a JSON string, both when reading and when
// writing. Returns end when there is none. Vectorised: strings here hold whole
// images, so this loop is where the time goes.
const char* find_special(const char* p, const char* end) noexcept;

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

// Why read_string returned.
enum class StringEnd {
  kStop,    // at the '"' or control byte that ends the body, or at the text's end
  kEscape,  // at the backslash of an escape left to the caller: \u, a fault,
            // or a backslash that is the text's last byte
  kRoom,    // dst has less than kStringStep bytes of room left
};

// read_string reads this many bytes a step and writes this many at dst,
// whatever part of them is text.
inline constexpr std::size_t kStringStep = 64;

struct StringRead {
  // [p, plain_end) holds no quote, backslash or control byte: it is text as it
  // stands and was not written to dst.
  const char* plain_end;
  // Where reading ended; dst holds the decoded text of [plain_end, src).
  const char* src;
  char* dst;        // the end of the decoded text
  bool ascii;       // no byte of [p, src) is 0x80 or above
  StringEnd end;
};

// Reads a string's body from p (just past its opening quote, or just past an
// escape the caller decoded) in one pass: it finds where the body ends, notes
// whether it is all ASCII and decodes the one-byte escapes, writing the text
// to dst, which has `room` bytes. With skip_plain, whole blocks at the start
// that hold no special byte are stepped over instead of copied (long bodies
// such as images are mostly such blocks). Vectorised: bodies hold whole
// images and chat text with many escapes.
StringRead read_string(const char* p, const char* end, char* dst, std::size_t room, bool skip_plain);

// The reader has a version per instruction set; read_string takes the best
// one this processor has. These let tests run every version it can run.
enum class StringIsa { kPortable, kSse2, kAvx2, kAvx512, kAvx512Vbmi2 };
std::vector<StringIsa> supported_string_isas();
StringRead read_string(StringIsa isa, const char* p, const char* end, char* dst, std::size_t room,
                       bool skip_plain);

// Appends s as a quoted JSON string: only '"', '\\' and control characters are
// escaped (\b \t \n \f \r, else \u00xx); everything else, "/" and non-ASCII
// included, is copied as it stands.
void append_quoted(std::string& out, std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Offset of the first byte that breaks UTF-8 (bytes.size() when none).
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

}  // namespace zelka::json_text

namespace zelka {
// The bytes as text, each byte that breaks UTF-8 shown as U+FFFD.
std::string utf8_lossy(std::string_view bytes);
}  // namespace zelka
