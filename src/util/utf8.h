#pragma once
// UTF-8 as the page sees it: what a browser or JavaScriptCore accepts, and how
// bytes that are not UTF-8 are shown. The one decoder of the program: overlong
// forms, surrogates and values past U+10FFFF are all ill-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelka::utf8 {

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view bytes) noexcept;

// Length of the well-formed sequence at the start of `bytes` (1 to 4), its
// code point in `code_point`; 0 when the bytes do not start with one.
std::size_t sequence_length(std::string_view bytes, char32_t& code_point) noexcept;

// Offset of the first byte that does not start a well-formed sequence
// (bytes.size() when none).
std::size_t first_invalid(std::string_view bytes) noexcept;

// The bytes as UTF-8 text: every maximal ill-formed subsequence becomes one
// U+FFFD, the way browsers decode.
std::string lossy(std::string_view bytes);

}  // namespace zelka::utf8
