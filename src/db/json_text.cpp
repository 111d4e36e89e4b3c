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

const char* copy_until_special_sse2(const char* p, const char* end, char* dst) noexcept {
#if defined(ZELKA_X86)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctrl);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
    dst += 16;
  }
#endif
  while (p < end && !is_special(static_cast<unsigned char>(*p))) *dst++ = *p++;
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

__attribute__((target("avx2"))) const char* copy_until_special_avx2(const char* p, const char* end,
                                                                      char* dst) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i below_space = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, below_space), v);
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)), ctrl);
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) {
      // Only the first 16 bytes may be stored past the run: that is the slack.
      const unsigned first = static_cast<unsigned>(std::countr_zero(mask));
      if (first < 16) return copy_until_special_sse2(p, end, dst);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(v));
      return copy_until_special_sse2(p + 16, end, dst + 16);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
    p += 32;
    dst += 32;
  }
  return copy_until_special_sse2(p, end, dst);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

const char* find_special(const char* p, const char* end) noexcept {
#if defined(ZELKA_X86)
  if (kHaveAvx2) return find_special_avx2(p, end);
#endif
  return find_special_sse2(p, end);
}

const char* copy_until_special(const char* p, const char* end, char* dst) noexcept {
#if defined(ZELKA_X86)
  if (kHaveAvx2) return copy_until_special_avx2(p, end, dst);
#endif
  return copy_until_special_sse2(p, end, dst);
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
