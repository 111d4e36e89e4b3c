#pragma once
// Low-level pieces shared by the JSON reader and writer of the store.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelka::json_text {

// Returns the first byte in [p, end) that is '"', '\\' or below U+0020: the
// bytes that end a plain run inside a JSON string, both when reading and when
// writing. Returns end when there is none. Vectorised: strings here hold whole
// images, so this loop is where the time goes.
const char* find_special(const char* p, const char* end) noexcept;

// Bytes that copy_until_special may write past what it reports.
inline constexpr std::size_t kCopySlack = 16;

// Copies bytes from [p, end) to dst up to the first special byte (see
// find_special) and returns its position (end when none). It stores whole
// 16-byte blocks, so dst needs kCopySlack bytes of room beyond the copied run.
const char* copy_until_special(const char* p, const char* end, char* dst) noexcept;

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
