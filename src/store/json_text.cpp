#include "store/json_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zelka::json_text {

namespace {

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Sixteen bytes as one vector of the compiler's own: GCC and Clang build it
// for every target (SSE2, NEON, or plain words where there is none).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));

// 0xFF in the lanes of special bytes. '"' is 0x22, and x ^ 2 is at most 0x20
// exactly for it and the control bytes.
inline Bytes16 special_lanes(Bytes16 v) { return reinterpret_cast<Bytes16>(((v ^ 2) <= 0x20) | (v == '\\')); }

inline bool any_lane(Bytes16 lanes) {
  const auto words = reinterpret_cast<Words2>(lanes);
  return (words[0] | words[1]) != 0;
}

// The first lane set is the first nonzero byte of the two words in memory order.
inline const char* first_lane(const char* p, Bytes16 lanes) {
  const auto words = reinterpret_cast<Words2>(lanes);
  if constexpr (std::endian::native == std::endian::little) {
    return words[0] != 0 ? p + std::countr_zero(words[0]) / 8 : p + 8 + std::countr_zero(words[1]) / 8;
  } else {
    return words[0] != 0 ? p + std::countl_zero(words[0]) / 8 : p + 8 + std::countl_zero(words[1]) / 8;
  }
}

// The 16 bytes OR-ed together.
inline unsigned char or_of_lanes(Bytes16 v) {
  const auto words = reinterpret_cast<Words2>(v);
  std::uint64_t x = words[0] | words[1];
  x |= x >> 32;
  x |= x >> 16;
  x |= x >> 8;
  return static_cast<unsigned char>(x);
}

// The one loop: 32 bytes a step, then byte by byte. With kTrackHigh every
// byte stepped over is OR-ed into seen, so its top bit tells whether one was
// above ASCII. The step that holds the special byte is counted whole: that
// may report a high byte just after the run, never miss one in it.
template <bool kTrackHigh>
const char* scan(const char* p, const char* end, unsigned char& seen) noexcept {
  Bytes16 passed{};
  const auto settle = [&](const char* at) {
    if constexpr (kTrackHigh) seen |= or_of_lanes(passed);
    return at;
  };
  for (; end - p >= 32; p += 32) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 16, sizeof b);
    if constexpr (kTrackHigh) passed |= a | b;
    const Bytes16 in_a = special_lanes(a);
    const Bytes16 in_b = special_lanes(b);
    if (any_lane(in_a | in_b)) return settle(any_lane(in_a) ? first_lane(p, in_a) : first_lane(p + 16, in_b));
  }
  for (; p < end && !is_special(static_cast<unsigned char>(*p)); ++p) {
    if constexpr (kTrackHigh) seen |= static_cast<unsigned char>(*p);
  }
  return settle(p);
}

// One bit per lane of a 16-byte vector of 0x00/0xFF lanes, lane k as bit k.
inline std::uint32_t lane_bits(Bytes16 lanes) {
  const auto words = reinterpret_cast<Words2>(lanes);
  constexpr std::uint64_t kGather = 0x0002040810204081ull;
  const auto gather = [](std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return static_cast<std::uint32_t>(((w & 0x8080808080808080ull) * kGather) >> 56);
  };
  return gather(words[0]) | gather(words[1]) << 8;
}

}  // namespace

const char* skip_simple_escapes(const char* p, const char* end, unsigned char& seen) noexcept {
  Bytes16 passed{};
  const auto settle = [&](const char* at) {
    seen |= or_of_lanes(passed);
    return at;
  };
  while (end - p >= 32) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 16, sizeof b);
    passed |= a | b;
    const Bytes16 in_a = special_lanes(a);
    const Bytes16 in_b = special_lanes(b);
    if (!any_lane(in_a | in_b)) {
      p += 32;
      continue;
    }
    std::uint32_t specials = lane_bits(in_a) | lane_bits(in_b) << 16;
    const char* next = p + 32;
    while (specials != 0) {
      const int i = std::countr_zero(specials);
      const char* s = p + i;
      if (*s != '\\' || end - s < 2 || kSimpleEscapes[static_cast<unsigned char>(s[1])] == 0) return settle(s);
      if (i == 31) {
        next = s + 2;
        break;
      }
      specials &= ~(std::uint32_t{3} << i);
    }
    p = next;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!is_special(c)) {
      seen |= c;
      ++p;
      continue;
    }
    if (c != '\\' || end - p < 2 || kSimpleEscapes[static_cast<unsigned char>(p[1])] == 0) break;
    p += 2;
  }
  return settle(p);
}

const char* find_special(const char* p, const char* end) noexcept {
  unsigned char unused = 0;
  return scan<false>(p, end, unused);
}

const char* find_special(const char* p, const char* end, unsigned char& seen) noexcept {
  return scan<true>(p, end, seen);
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* stop = find_special(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    p = stop + 1;
  }
  out.push_back('"');
}

std::size_t nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace zelka::json_text
