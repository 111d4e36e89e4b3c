#pragma once
// UTF-8 as the page sees it: what a browser or JavaScriptCore accepts, and how
// bytes that are not UTF-8 are shown.

#include <string>
#include <string_view>

namespace zelka::utf8 {

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view bytes) noexcept;

// The bytes as UTF-8 text: every maximal ill-formed subsequence becomes one
// U+FFFD, the way browsers decode.
std::string lossy(std::string_view bytes);

}  // namespace zelka::utf8
