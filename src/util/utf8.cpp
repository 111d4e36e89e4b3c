#include "util/utf8.h"

#include <simdjson.h>

namespace zelka::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a lead byte promises: the sequence's length and the range its second
// byte must fall in (the later ones are always 0x80 to 0xBF). Length 0: the
// byte cannot start a sequence.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4};
  return {};
}

// How many bytes from the start belong to the sequence its lead begins: all
// of them when it is whole, else the maximal ill-formed subpart (at least 1).
std::size_t take(std::string_view bytes, bool& whole) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  whole = lead.length != 0;
  if (!whole) return 1;
  for (std::size_t k = 1; k < lead.length; ++k) {
    const unsigned char lo = k == 1 ? lead.low : 0x80;
    const unsigned char hi = k == 1 ? lead.high : 0xBF;
    const auto c = k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0;
    if (k >= bytes.size() || c < lo || c > hi) {
      whole = false;
      return k;
    }
  }
  return lead.length;
}

}  // namespace

bool valid(std::string_view bytes) noexcept { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::size_t sequence_length(std::string_view bytes, char32_t& code_point) noexcept {
  if (bytes.empty()) return 0;
  bool whole = false;
  const std::size_t length = take(bytes, whole);
  if (!whole) return 0;
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  code_point = static_cast<unsigned char>(bytes[0]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k)
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3Fu);
  return length;
}

std::size_t first_invalid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool whole = false;
    const std::size_t length = take(bytes.substr(i), whole);
    if (!whole) return i;
    i += length;
  }
  return i;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool whole = false;
    const std::size_t length = take(bytes, whole);
    if (whole) {
      out.append(bytes.substr(0, length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace zelka::utf8
