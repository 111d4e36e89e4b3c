/*
 * Turns HTTP status codes, response bodies and header values into text for users and events, and
 * decides which hosts plain http may reach. Status codes map to phrases through a sorted table
 * searched by halving. Body text gets its charset from the Content-Type parameter, a leading
 * byte-order mark overrides that, and one of three decoders then appends UTF-8 through
 * append_code_point. Excerpts cut that decoded text back to a character boundary, while the header
 * checks and the loopback test are independent byte-level predicates with no shared state.
 */
#include "net/http_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/ascii.h"
#include "util/utf8.h"

namespace zelka::net {

namespace {

struct Phrase {
  int code;
  std::string_view text;
};

// Sorted by code, so the lookup can be a binary search.
constexpr std::array kPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Strips only spaces and tabs, the blanks allowed around Content-Type parameters; other whitespace
// stays in place.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Encodes one code point as UTF-8 in one to four bytes, chosen by its size: 0xE9 is below 0x800,
// so it becomes 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0xE9 & 0x3F). The callers here pass at
// most 0x10FFFF and replace lone surrogates themselves, since this encodes whatever it is given.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252, which the web uses for every Latin-1 and ASCII label: bytes
// below 0x80 and from 0xA0 map to themselves, 0x80 to 0x9F to these.
constexpr std::array<std::uint16_t, 32> kCp1252High{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Every input byte yields exactly one code point, so nothing is ever replaced: bytes 0x80 to 0x9F
// index the table by b - 0x80, and every other byte is its own code point.
void decode_cp1252(std::string& out, std::string_view in) {
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b < 0xA0) {
      append_code_point(out, kCp1252High[b - 0x80]);
    } else {
      append_code_point(out, b);
    }
  }
}

// Reads two bytes per unit in the given byte order and joins a high surrogate with a following low
// one: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its
// partner becomes U+FFFD, and the unit after it is decoded on its own.
void decode_utf16(std::string& out, std::string_view in, bool big_endian) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t units = in.size() / 2;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    const std::uint32_t a = p[2 * k], b = p[2 * k + 1];
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_code_point(out, u);
    }
  }
  // A trailing odd byte cannot form a unit and is replaced once at the end.
  if (in.size() % 2 != 0) out += kReplacement;
}

enum class Charset { kUtf8, kCp1252, kUtf16Le, kUtf16Be };

// The charset parameter of a Content-Type value, mapped to the decoders above.
// Labels this file does not know fall back to UTF-8.
Charset charset_of(std::string_view content_type) {
  // Walks the parameters after each ';' and stops at the first one named charset, even when its
  // label is unknown; the media type before the first ';' is never read. For 'text/plain;
  // Charset="ISO-8859-1"' the name matches without case, the quotes are stripped and the label
  // maps to kCp1252.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // semi keeps the absolute offset of the ';' that starts the next parameter, or npos after the
    // last one, which ends the loop after this pass.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !equals_ignoring_ascii_case(trim(param.substr(0, eq)), "charset")) {
      continue;
    }
    std::string_view label = trim(param.substr(eq + 1));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    static constexpr std::pair<std::string_view, Charset> kLabels[] = {
        {"utf-8", Charset::kUtf8},
        {"utf8", Charset::kUtf8},
        {"unicode-1-1-utf-8", Charset::kUtf8},
        {"windows-1252", Charset::kCp1252},
        {"cp1252", Charset::kCp1252},
        {"x-cp1252", Charset::kCp1252},
        {"iso-8859-1", Charset::kCp1252},
        {"iso8859-1", Charset::kCp1252},
        {"iso88591", Charset::kCp1252},
        {"iso_8859-1", Charset::kCp1252},
        {"iso_8859-1:1987", Charset::kCp1252},
        {"latin1", Charset::kCp1252},
        {"l1", Charset::kCp1252},
        {"us-ascii", Charset::kCp1252},
        {"ascii", Charset::kCp1252},
        {"ansi_x3.4-1968", Charset::kCp1252},
        {"cp819", Charset::kCp1252},
        {"ibm819", Charset::kCp1252},
        {"csisolatin1", Charset::kCp1252},
        {"utf-16", Charset::kUtf16Le},
        {"utf-16le", Charset::kUtf16Le},
        {"ucs-2", Charset::kUtf16Le},
        {"unicode", Charset::kUtf16Le},
        {"utf-16be", Charset::kUtf16Be},
    };
    for (const auto& [name, charset] : kLabels) {
      if (equals_ignoring_ascii_case(label, name)) return charset;
    }
    return Charset::kUtf8;
  }
  return Charset::kUtf8;
}

}  // namespace

// Lower-bound search: lo ends at the first entry whose code is not below the one asked for. For
// 306 that is the entry for 307, whose code differs, so the empty view comes back; the table must
// stay sorted for this to hold.
std::string_view reason_phrase(int code) {
  std::size_t lo = 0, hi = kPhrases.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kPhrases[mid].code < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < kPhrases.size() && kPhrases[lo].code == code) return kPhrases[lo].text;
  return {};
}

std::string status_text(int code) {
  const std::string_view phrase = reason_phrase(code);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", code);
  return fmt::format("{} {}", code, phrase);
}

// The BOM is removed before decoding, so it never appears in the text; out is reserved at the
// input size, which the multi-byte decoders may outgrow.
std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  Charset charset = charset_of(content_type);
  // A byte-order mark names the encoding more reliably than the header does.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    charset = Charset::kUtf8;
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    charset = Charset::kUtf16Le;
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    charset = Charset::kUtf16Be;
    bytes.remove_prefix(2);
  }
  std::string out;
  out.reserve(bytes.size());
  switch (charset) {
    case Charset::kUtf8: out += utf8::lossy(bytes); break;
    case Charset::kCp1252: decode_cp1252(out, bytes); break;
    case Charset::kUtf16Le: decode_utf16(out, bytes, false); break;
    case Charset::kUtf16Be: decode_utf16(out, bytes, true); break;
  }
  return out;
}

// The byte at max_bytes exists because text is longer, so the loop reads inside the view. With a
// two-byte character at bytes 299 and 300 and max_bytes 300, text[300] is a continuation byte, end
// steps back to the lead byte at 299, and 299 bytes are kept.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that would have been split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string body_excerpt(std::string_view bytes, std::string_view content_type) {
  // Only the first kBodyExcerptInputBytes are decoded, so the cost does not grow with the body.
  const std::string text = decode_body_text(bytes.substr(0, kBodyExcerptInputBytes), content_type);
  return std::string(cut_at_char_boundary(text, kBodyExcerptBytes));
}

// All or nothing: one byte outside tab and space to '~' turns the whole value into the empty view,
// not a partial one.
std::string_view visible_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  return value;
}

// An empty name is refused; every byte must be an ASCII letter, digit or token symbol, so ':' and
// blanks fail.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  for (const char ch : name) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && kTokenSymbols.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Unlike visible_header_text, bytes from 0x80 up pass, so UTF-8 values are accepted; only controls
// other than tab, and DEL, fail.
bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_ascii_case(host, "localhost")) return true;
  // Brackets are stripped only as a pair, so "[::1]" and "::1" both reach inet_pton as ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // inet_pton wants a terminated string and accepts only the plain dotted
  // quad for IPv4, so "127.1" or "0x7f.0.0.1" never count as loopback here.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  // host.size() is below INET6_ADDRSTRLEN here, so the copy and its terminator fit in buf.
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace zelka::net
