#include "db/json_text.h"

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZELKA_X86 1
#endif

namespace zelka::json_text {

namespace {

// The bytes of one 64-byte block that matter inside a string, a bit each.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t control = 0;  // below U+0020
  std::uint64_t high = 0;     // 0x80 and above: not ASCII
};

// A Block reads 64 bytes at a time: masks() gives every mask of a block;
// skip_plain() steps over the blocks that hold no byte a string's scan stops
// at (quote, backslash, control) and remembers whether they held a high byte,
// for saw_high(). skip_plain() is the loop over long bodies, so it is the
// cheap one.
struct PortableBlock {
  static void masks(const char* p, BlockMasks& m) noexcept {
    m = {};
    for (unsigned i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (c == '"') m.quote |= bit;
      if (c == '\\') m.backslash |= bit;
      if (c < 0x20) m.control |= bit;
      if (c >= 0x80) m.high |= bit;
    }
  }
  const char* skip_plain(const char* p, const char* end) noexcept {
    for (; end - p >= 64; p += 64) {
      BlockMasks m;
      masks(p, m);
      if ((m.quote | m.backslash | m.control) != 0) break;
      high_ |= m.high;
    }
    return p;
  }
  bool saw_high() const noexcept { return high_ != 0; }
  std::uint64_t high_ = 0;
};

// The backslashes of a block that start an escape, and the bytes they
// escape. A backslash escapes the byte after it, so in a run of backslashes
// they pair up and only an odd run escapes the byte after the run. Worked out
// for the whole block at once, without a branch per backslash: the
// subtraction carries through each run from its first backslash, leaving
// alternate bits set in it, and the constant odd-position bits tell runs that
// start on an even byte from those that start on an odd one. carry is 1 when
// the block's first byte is escaped by the last byte before it, and is set for
// the next block.
struct Escapes {
  std::uint64_t starts;
  std::uint64_t escaped;
};

inline Escapes resolve_escapes(std::uint64_t backslash, std::uint64_t& carry) noexcept {
  constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
  const std::uint64_t potential = backslash & ~carry;
  const std::uint64_t code = (((potential << 1) | kOddBits) - potential) ^ kOddBits;
  const Escapes e{code & backslash, code ^ (backslash | carry)};
  carry = e.starts >> 63;
  return e;
}

// Writes base plus the position of each set bit at out and returns the end.
// The first four are written whatever the count (a block rarely has more), so
// there is no branch on it; out has room for 64.
inline std::size_t* record_escapes(std::size_t* out, std::uint64_t bits, std::size_t base) noexcept {
  const auto count = static_cast<std::size_t>(std::popcount(bits));
  for (int k = 0; k < 4; ++k) {
    out[k] = base + static_cast<std::size_t>(std::countr_zero(bits));
    bits &= bits - 1;
  }
  for (std::size_t k = 4; bits != 0; ++k, bits &= bits - 1) {
    out[k] = base + static_cast<std::size_t>(std::countr_zero(bits));
  }
  return out + count;
}

// The scan of a string's body, 64 bytes a step.
template <class Block>
StringScan scan_blocks(const char* p, const char* end, EscapeList& escapes) {
  const char* const start = p;
  Block block;
  std::uint64_t high = 0;
  std::uint64_t carry = 0;  // 1: the block's first byte is escaped by the byte before it
  // Most strings (keys, ids, times) end within their first block without an
  // escape.
  if (end - p >= 64) {
    BlockMasks m;
    Block::masks(p, m);
    const std::uint64_t stops = m.quote | m.control;
    if (stops != 0 && (m.backslash & ((stops & (0 - stops)) - 1)) == 0) {
      const int at = std::countr_zero(stops);
      return {p + at, (m.high & ((std::uint64_t{1} << at) - 1)) == 0};
    }
  }
  // Long runs without a special byte (images) take the quick loop. Past the
  // first special byte, every block takes the full path, which has no branch
  // that depends on where the special bytes fall: text with many escapes
  // (chat text with quotes and line breaks) would mispredict them.
  p = block.skip_plain(p, end);
  std::size_t* out = escapes.cursor();
  std::size_t* limit = escapes.limit();
  for (;;) {
    const auto left = static_cast<std::size_t>(end - p);
    BlockMasks m;
    std::uint64_t in_text = ~std::uint64_t{0};
    if (left >= 64) {
      Block::masks(p, m);
    } else {
      // The last, short block is read from a copy padded with plain bytes.
      char padded[64];
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, p, left);
      Block::masks(padded, m);
      in_text = left == 0 ? 0 : ~std::uint64_t{0} >> (64 - left);
    }
    const Escapes e = resolve_escapes(m.backslash, carry);
    const std::uint64_t stops = (m.quote | m.control) & ~e.escaped & in_text;
    const std::uint64_t before = stops != 0 ? (std::uint64_t{1} << std::countr_zero(stops)) - 1 : in_text;
    high |= m.high & before;
    if (limit - out < 64) {
      out = escapes.make_room(out, 64);
      limit = escapes.limit();
    }
    out = record_escapes(out, e.starts & before, static_cast<std::size_t>(p - start));
    if (stops != 0 || left <= 64) {
      escapes.finish(out);
      return {stops != 0 ? p + std::countr_zero(stops) : end, high == 0 && !block.saw_high()};
    }
    p += 64;
  }
}

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

const char* find_special_sse2(const char* p, const char* end) noexcept {
#if defined(ZELKA_X86)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "v <= 0x1F" as "min(v, 0x1F) == v".
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctrl);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

#if defined(ZELKA_X86)
// 32 bytes a step where the processor has AVX2; the strings here are mostly
// long runs of Base64, so the wider step pays.
__attribute__((target("avx2"))) const char* find_special_avx2(const char* p, const char* end) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, below_space), v);
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)), ctrl);
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 32;
  }
  return find_special_sse2(p, end);
}


struct Sse2Block {
  static void masks(const char* p, BlockMasks& m) noexcept {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    m = {};
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = [k](__m128i hit) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
      };
      m.quote |= bits(_mm_cmpeq_epi8(v, quote));
      m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
      m.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
      m.high |= bits(v);
    }
  }
  const char* skip_plain(const char* p, const char* end) noexcept {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    __m128i high = high_;
    for (; end - p >= 64; p += 64) {
      __m128i hit = _mm_setzero_si128();
      __m128i bytes = _mm_setzero_si128();
      for (unsigned k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        bytes = _mm_or_si128(bytes, v);
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v)));
      }
      if (_mm_movemask_epi8(hit) != 0) break;
      high = _mm_or_si128(high, bytes);
    }
    high_ = high;
    return p;
  }
  bool saw_high() const noexcept { return _mm_movemask_epi8(high_) != 0; }
  __m128i high_ = _mm_setzero_si128();
};

struct Avx2Block {
  __attribute__((target("avx2"))) static void masks(const char* p, BlockMasks& m) noexcept {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i below_space = _mm256_set1_epi8(0x1F);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto bits = [](__m256i a, __m256i b) __attribute__((target("avx2"))) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
             static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
    };
    m.quote = bits(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
    m.backslash = bits(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
    m.control = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, below_space), lo),
                     _mm256_cmpeq_epi8(_mm256_min_epu8(hi, below_space), hi));
    m.high = bits(lo, hi);
  }
  __attribute__((target("avx2"))) const char* skip_plain(const char* p, const char* end) noexcept {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i below_space = _mm256_set1_epi8(0x1F);
    const auto hit = [&](__m256i v) __attribute__((target("avx2"))) {
      return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                             _mm256_cmpeq_epi8(_mm256_min_epu8(v, below_space), v));
    };
    __m256i high = high_;
    for (; end - p >= 64; p += 64) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i any = _mm256_or_si256(hit(lo), hit(hi));
      if (_mm256_testz_si256(any, any) == 0) break;
      high = _mm256_or_si256(high, _mm256_or_si256(lo, hi));
    }
    high_ = high;
    return p;
  }
  __attribute__((target("avx2"))) bool saw_high() const noexcept { return _mm256_movemask_epi8(high_) != 0; }
  __m256i high_{};
};

struct Avx512Block {
  __attribute__((target("avx512bw"))) static void masks(const char* p, BlockMasks& m) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    m.control = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
    m.high = _mm512_movepi8_mask(v);
  }
  __attribute__((target("avx512bw"))) const char* skip_plain(const char* p, const char* end) noexcept {
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i backslash = _mm512_set1_epi8('\\');
    const __m512i below_space = _mm512_set1_epi8(0x1F);
    __m512i high = high_;
    for (; end - p >= 64; p += 64) {
      const __m512i v = _mm512_loadu_si512(p);
      if ((_mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
           _mm512_cmple_epu8_mask(v, below_space)) != 0) {
        break;
      }
      high = _mm512_or_si512(high, v);
    }
    high_ = high;
    return p;
  }
  __attribute__((target("avx512bw"))) bool saw_high() const noexcept { return _mm512_movepi8_mask(high_) != 0; }
  __m512i high_{};
};

// Everything a scan calls is compiled into one function per instruction set.
__attribute__((target("avx2"), flatten)) StringScan scan_avx2(const char* p, const char* end,
                                                              EscapeList& escapes) {
  return scan_blocks<Avx2Block>(p, end, escapes);
}

__attribute__((target("avx512bw"), flatten)) StringScan scan_avx512(const char* p, const char* end,
                                                                    EscapeList& escapes) {
  return scan_blocks<Avx512Block>(p, end, escapes);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
const bool kHaveAvx512 = __builtin_cpu_supports("avx512bw");
#endif

}  // namespace

const char* find_special(const char* p, const char* end) noexcept {
#if defined(ZELKA_X86)
  if (kHaveAvx2) return find_special_avx2(p, end);
#endif
  return find_special_sse2(p, end);
}

std::vector<ScanIsa> supported_scan_isas() {
  std::vector<ScanIsa> isas{ScanIsa::kPortable};
#if defined(ZELKA_X86)
  isas.push_back(ScanIsa::kSse2);
  if (kHaveAvx2) isas.push_back(ScanIsa::kAvx2);
  if (kHaveAvx512) isas.push_back(ScanIsa::kAvx512);
#endif
  return isas;
}

StringScan scan_string(ScanIsa isa, const char* p, const char* end, EscapeList& escapes) {
  switch (isa) {
#if defined(ZELKA_X86)
    case ScanIsa::kAvx512:
      if (kHaveAvx512) return scan_avx512(p, end, escapes);
      break;
    case ScanIsa::kAvx2:
      if (kHaveAvx2) return scan_avx2(p, end, escapes);
      break;
    case ScanIsa::kSse2: return scan_blocks<Sse2Block>(p, end, escapes);
#endif
    default: break;
  }
  return scan_blocks<PortableBlock>(p, end, escapes);
}

StringScan scan_string(const char* p, const char* end, EscapeList& escapes) {
#if defined(ZELKA_X86)
  if (kHaveAvx512) return scan_avx512(p, end, escapes);
  if (kHaveAvx2) return scan_avx2(p, end, escapes);
  return scan_blocks<Sse2Block>(p, end, escapes);
#else
  return scan_blocks<PortableBlock>(p, end, escapes);
#endif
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

bool is_valid_utf8(std::string_view bytes) noexcept {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return n;
}

}  // namespace zelka::json_text

namespace zelka {
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = json_text::first_invalid_utf8(bytes);
    out.append(bytes.substr(0, good));
    if (good == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(good + 1);
  }
  return out;
}
}  // namespace zelka
