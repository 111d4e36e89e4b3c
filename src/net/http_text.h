#pragma once
// Texts around HTTP that the commands show to the user or put into events:
// status lines, short excerpts of response bodies, header values, and the
// host rule for plain http.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelka::net {

// Error texts quote at most this many bytes of a response body.
inline constexpr std::size_t kBodyExcerptBytes = 300;
// Every decoder here turns n bytes into at least n/2 bytes of UTF-8 text, so
// this much of a body always yields a full excerpt, the character that
// straddles the cut included.
inline constexpr std::size_t kBodyExcerptInputBytes = 2 * kBodyExcerptBytes + 8;

// The standard reason phrase of a status code ("Not Found" for 404), or the
// empty text for a code that has none.
std::string_view reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int code);

// 200 to 299.
constexpr bool is_success(int code) { return code >= 200 && code <= 299; }

// The body bytes as UTF-8 text. The charset comes from the Content-Type value
// (UTF-8 when it names none, or one this decoder does not know), a byte-order
// mark at the start wins over it, and bytes that cannot be decoded become
// U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The longest beginning of `text` (UTF-8) of at most max_bytes bytes that ends
// at a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// decode_body_text, then cut to kBodyExcerptBytes: the excerpt that error
// texts quote. Only the first kBodyExcerptInputBytes of the body matter, so a
// caller streaming a large body need not read more than that.
std::string body_excerpt(std::string_view bytes, std::string_view content_type);

// The header value as text when every byte is visible ASCII, a space or a tab;
// else the empty text (as for a missing header).
std::string_view visible_header_text(std::string_view value);

// A header name must be an HTTP token; a value must hold no control character
// other than tab (CR, LF and NUL above all: they would end the header line and
// let the value inject headers of its own).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// True for the hosts that plain http may reach: "localhost", an IPv4 address
// in 127.0.0.0/8 and the IPv6 address ::1 (with or without brackets). Names are
// compared without case; no name is resolved.
bool is_loopback_host(std::string_view host);

}  // namespace zelka::net
