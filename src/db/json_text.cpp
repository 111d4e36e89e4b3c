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
// skip_plain() steps over the blocks that hold no byte a string's read stops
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

// Most strings (keys, ids, times) end within their first block without an
// escape: such a string is found by one look at that block and is all plain.
template <class Block>
bool ends_in_first_block(const char* p, const char* end, char* dst, StringRead& read) noexcept {
  if (end - p < 64) return false;
  BlockMasks m;
  Block::masks(p, m);
  const std::uint64_t stops = m.quote | m.control;
  if (stops == 0 || (m.backslash & ((stops & (0 - stops)) - 1)) != 0) return false;
  const int at = std::countr_zero(stops);
  read = {p + at, p + at, dst, (m.high & ((std::uint64_t{1} << at) - 1)) == 0, StringEnd::kStop};
  return true;
}

// The reader of a string's body, a block a step: each step copies the whole
// block to dst and moves on to its first special byte, decoding it there when
// it is a one-byte escape. Chat text has an escape every few dozen bytes, so
// this is a step per escape; the version with byte compression below does a
// block a step whatever it holds.
template <class Block>
StringRead read_blocks(const char* p, const char* end, char* dst, std::size_t room, bool skip_plain) {
  if (StringRead read; skip_plain && ends_in_first_block<Block>(p, end, dst, read)) return read;
  Block block;
  if (skip_plain) p = block.skip_plain(p, end);
  const char* const plain_end = p;
  char* const dst_end = dst + room;
  std::uint64_t high = 0;
  const auto result = [&](const char* src, StringEnd why) {
    return StringRead{plain_end, src, dst, high == 0 && !block.saw_high(), why};
  };
  for (;;) {
    if (static_cast<std::size_t>(dst_end - dst) < kStringStep) return result(p, StringEnd::kRoom);
    const auto left = static_cast<std::size_t>(end - p);
    BlockMasks m;
    std::uint64_t in_text = ~std::uint64_t{0};
    if (left >= 64) {
      Block::masks(p, m);
      std::memcpy(dst, p, 64);
    } else {
      // The last, short block is read from a copy padded with zero bytes.
      char padded[64] = {};
      std::memcpy(padded, p, left);
      Block::masks(padded, m);
      std::memcpy(dst, padded, 64);
      in_text = left == 0 ? 0 : ~std::uint64_t{0} >> (64 - left);
    }
    const std::uint64_t special = (m.quote | m.backslash | m.control) & in_text;
    if (special == 0) {
      high |= m.high & in_text;
      if (left <= 64) {
        dst += left;
        return result(end, StringEnd::kStop);
      }
      p += 64;
      dst += 64;
      continue;
    }
    const int at = std::countr_zero(special);
    high |= m.high & ((std::uint64_t{1} << at) - 1);
    p += at;
    dst += at;
    if (*p != '\\') return result(p, StringEnd::kStop);
    const char simple = end - p > 1 ? kSimpleEscapes[static_cast<unsigned char>(p[1])] : 0;
    if (simple == 0) return result(p, StringEnd::kEscape);
    *dst++ = simple;
    p += 2;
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
      // A file's text is far larger than the caches; asking for the bytes a
      // kilobyte ahead keeps the loop from waiting on memory.
      _mm_prefetch(p + 1024, _MM_HINT_T0);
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

// Everything a read calls is compiled into one function per instruction set.
__attribute__((target("avx2"), flatten)) StringRead read_avx2(const char* p, const char* end, char* dst,
                                                              std::size_t room, bool skip_plain) {
  return read_blocks<Avx2Block>(p, end, dst, room, skip_plain);
}

__attribute__((target("avx512bw"), flatten)) StringRead read_avx512(const char* p, const char* end, char* dst,
                                                                    std::size_t room, bool skip_plain) {
  return read_blocks<Avx512Block>(p, end, dst, room, skip_plain);
}

// The one-byte escapes by the byte after the backslash, for a byte permute
// over two registers (the escaped byte's low seven bits pick the entry).
alignas(64) constexpr std::array<char, 128> kSimpleEscapes128 = [] {
  std::array<char, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = kSimpleEscapes[i];
  return table;
}();

// With byte compression (AVX-512 VBMI2) a block is decoded in one step
// whatever escapes it holds: the escapes' backslashes are found for the whole
// block at once (resolve_escapes), the bytes they escape are replaced from
// the table, and the backslashes are squeezed out as the block is written.
// Only an escape the table does not know (\u, a fault) ends the step early,
// for the caller to decode.
__attribute__((target("avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"), flatten)) StringRead read_vbmi2(
    const char* p, const char* end, char* dst, std::size_t room, bool skip_plain) {
  if (StringRead read; skip_plain && ends_in_first_block<Avx512Block>(p, end, dst, read)) return read;
  Avx512Block block;
  if (skip_plain) p = block.skip_plain(p, end);
  const char* const plain_end = p;
  char* const dst_end = dst + room;
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i below_space = _mm512_set1_epi8(0x1F);
  const __m512i table_lo = _mm512_load_si512(kSimpleEscapes128.data());
  const __m512i table_hi = _mm512_load_si512(kSimpleEscapes128.data() + 64);
  std::uint64_t high = 0;
  std::uint64_t carry = 0;  // 1: the block's first byte is escaped by the byte before it
  const auto result = [&](const char* src, StringEnd why) {
    return StringRead{plain_end, src, dst, high == 0 && !block.saw_high(), why};
  };
  // Writes the lanes of keep, escaped bytes decoded, backslashes left out.
  const auto put = [&](__m512i v, __m512i decoded, std::uint64_t escaped, std::uint64_t keep)
                       __attribute__((target("avx512bw,avx512vbmi2,popcnt"))) {
    _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(keep, _mm512_mask_mov_epi8(v, escaped, decoded)));
    dst += std::popcount(keep);
  };
  for (;;) {
    // A backslash that ended the last block was left out of dst; the next
    // read starts again from it.
    if (static_cast<std::size_t>(dst_end - dst) < kStringStep) return result(p - carry, StringEnd::kRoom);
    const auto left = static_cast<std::size_t>(end - p);
    const std::uint64_t in_text = left >= 64 ? ~std::uint64_t{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
    _mm_prefetch(p + 1024, _MM_HINT_T0);  // as in skip_plain
    // Lanes past the text read as zero bytes.
    const __m512i v = _mm512_maskz_loadu_epi8(in_text, p);
    const std::uint64_t quotes = _mm512_cmpeq_epi8_mask(v, quote);
    const std::uint64_t controls = _mm512_mask_cmple_epu8_mask(in_text, v, below_space);
    const Escapes e = resolve_escapes(_mm512_cmpeq_epi8_mask(v, backslash), carry);
    const std::uint64_t stops = (quotes | controls) & ~e.escaped;
    const __m512i decoded = _mm512_permutex2var_epi8(table_lo, v, table_hi);
    const std::uint64_t high_bytes = _mm512_movepi8_mask(v);
    // Escaped bytes the table does not decode (a zero past the text among them).
    const std::uint64_t unknown = e.escaped & (_mm512_testn_epi8_mask(decoded, decoded) | high_bytes);
    // The lanes before the first stop; an escape counts when its backslash
    // does, so its escaped byte may be the first lane past them (or lane 0,
    // escaped by the last byte of the block before).
    const std::uint64_t body = stops != 0 ? (stops & (0 - stops)) - 1 : in_text;
    const std::uint64_t unknown_here = unknown & ((body << 1) | 1);
    if (unknown_here != 0) {
      const int k = std::countr_zero(unknown_here);
      if (k == 0) return result(p - 1, StringEnd::kEscape);
      const std::uint64_t head = (std::uint64_t{1} << (k - 1)) - 1;
      put(v, decoded, e.escaped, head & ~e.starts);
      high |= high_bytes & head;
      return result(p + k - 1, StringEnd::kEscape);
    }
    put(v, decoded, e.escaped, body & ~e.starts);
    high |= high_bytes & body;
    if (stops != 0) return result(p + std::countr_zero(stops), StringEnd::kStop);
    if (left <= 64) {
      // The text ends; a backslash that was its last byte escapes nothing.
      return carry != 0 ? result(end - 1, StringEnd::kEscape) : result(end, StringEnd::kStop);
    }
    p += 64;
  }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
const bool kHaveAvx512 = __builtin_cpu_supports("avx512bw");
const bool kHaveVbmi2 = kHaveAvx512 && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                        __builtin_cpu_supports("bmi2");
#endif

}  // namespace

const char* find_special(const char* p, const char* end) noexcept {
#if defined(ZELKA_X86)
  if (kHaveAvx2) return find_special_avx2(p, end);
#endif
  return find_special_sse2(p, end);
}

std::vector<StringIsa> supported_string_isas() {
  std::vector<StringIsa> isas{StringIsa::kPortable};
#if defined(ZELKA_X86)
  isas.push_back(StringIsa::kSse2);
  if (kHaveAvx2) isas.push_back(StringIsa::kAvx2);
  if (kHaveAvx512) isas.push_back(StringIsa::kAvx512);
  if (kHaveVbmi2) isas.push_back(StringIsa::kAvx512Vbmi2);
#endif
  return isas;
}

StringRead read_string(StringIsa isa, const char* p, const char* end, char* dst, std::size_t room,
                       bool skip_plain) {
  switch (isa) {
#if defined(ZELKA_X86)
    case StringIsa::kAvx512Vbmi2:
      if (kHaveVbmi2) return read_vbmi2(p, end, dst, room, skip_plain);
      break;
    case StringIsa::kAvx512:
      if (kHaveAvx512) return read_avx512(p, end, dst, room, skip_plain);
      break;
    case StringIsa::kAvx2:
      if (kHaveAvx2) return read_avx2(p, end, dst, room, skip_plain);
      break;
    case StringIsa::kSse2: return read_blocks<Sse2Block>(p, end, dst, room, skip_plain);
#endif
    default: break;
  }
  return read_blocks<PortableBlock>(p, end, dst, room, skip_plain);
}

StringRead read_string(const char* p, const char* end, char* dst, std::size_t room, bool skip_plain) {
#if defined(ZELKA_X86)
  if (kHaveVbmi2) return read_vbmi2(p, end, dst, room, skip_plain);
  if (kHaveAvx512) return read_avx512(p, end, dst, room, skip_plain);
  if (kHaveAvx2) return read_avx2(p, end, dst, room, skip_plain);
  return read_blocks<Sse2Block>(p, end, dst, room, skip_plain);
#else
  return read_blocks<PortableBlock>(p, end, dst, room, skip_plain);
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
