#include "store/json_reader.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/json_text.h"
#include "util/utf8.h"

namespace zelka {

namespace {

// "<message> at line L column C" for a fault found after `consumed` bytes: the
// column is the number of bytes of its line up to and including the fault.
std::string with_position(std::string_view msg, std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", msg, line, consumed - line_start);
}

// How a \u escape of a surrogate that is not half of a pair is read. Values
// the record keeps must be text, so there it is a fault; a value that is read
// only to be dropped (an unknown member, a key that names no field) may hold
// any code unit JSON can spell.
enum class Surrogates { kPaired, kAnyCodeUnit };

// One pass over the text; every method returns false after recording the
// first fault, and the caller unwinds.
class Reader {
 public:
  explicit Reader(std::string_view in, bool keep_messages = true)
      : s_(in.data()), n_(in.size()), keep_messages_(keep_messages) {}
  // A reader whose images share the text instead of copying it.
  explicit Reader(std::shared_ptr<const std::string> in) : Reader(std::string_view(*in)) { owner_ = std::move(in); }

  std::string error_text() const { return with_position(msg_, std::string_view(s_, n_), at_); }

  bool parse_conversation(ConversationFile& out);
  bool parse_settings(SettingsMap& out);

 protected:
  // ---- primitives -------------------------------------------------------
  int peek() const { return p_ < n_ ? static_cast<unsigned char>(s_[p_]) : -1; }

  // Whitespace comes mostly as a line break and its indentation (the writer's
  // pretty form) or as one space: the indentation is stepped over a word at a
  // time, so the loop ends the same way whatever its depth.
  void skip_ws() {
    static constexpr std::uint64_t kWhitespace = (1ull << ' ') | (1ull << '\n') | (1ull << '\t') | (1ull << '\r');
    while (p_ < n_) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c > ' ' || ((kWhitespace >> c) & 1) == 0) break;
      ++p_;
      if constexpr (std::endian::native == std::endian::little) {
        if (c == '\n' && n_ - p_ >= 8) {
          std::uint64_t word;
          std::memcpy(&word, s_ + p_, sizeof word);
          word ^= 0x2020202020202020ull;
          p_ += word == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(word)) / 8;
        }
      }
    }
  }

  // A fault at the byte under the cursor (or at the end of the text).
  bool fail_here(std::string msg) { return fail_at(p_ < n_ ? p_ + 1 : n_, std::move(msg)); }
  bool fail_at(std::size_t consumed, std::string msg) {
    msg_ = std::move(msg);
    at_ = consumed;
    return false;
  }

  bool enter() {
    if (--depth_left_ < 0) return fail_here("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  bool expect_end() {
    skip_ws();
    if (p_ != n_) return fail_here("trailing characters");
    return true;
  }

  // ---- strings ----------------------------------------------------------
  // The cursor stands on the opening quote. With out, the decoded text is
  // appended to it; without, the string is only checked. With as_is, a body
  // without escapes is not appended to out but given as it stands in the
  // text. Runs between escapes are copied in one step. A body that is not
  // all ASCII is checked as UTF-8 here, so a successful read has seen every
  // byte of the text valid: outside strings only ASCII is accepted.
  bool string_body(std::string* out, std::string_view* as_is = nullptr, Surrogates surrogates = Surrogates::kPaired) {
    const char* const end = s_ + n_;
    const char* const body = s_ + p_ + 1;
    const char* run = body;
    unsigned char seen = 0;
    for (;;) {
      // A body that is only checked needs to stop at no escape it can step over.
      const char* const stop =
          out == nullptr ? json_text::skip_simple_escapes(run, end, seen) : json_text::find_special(run, end, seen);
      p_ = static_cast<std::size_t>(stop - s_);
      if (stop == end) return fail_at(n_, "EOF while parsing a string");
      const auto length = static_cast<std::size_t>(stop - run);
      if (*stop == '"') {
        if ((seen & 0x80) != 0 && !utf8::valid(std::string_view(body, static_cast<std::size_t>(stop - body)))) {
          return fail_here("invalid UTF-8");
        }
        if (out != nullptr) {
          if (as_is != nullptr && run == body) {
            *as_is = std::string_view(body, length);
          } else {
            out->append(run, length);
          }
        }
        ++p_;
        return true;
      }
      if (*stop != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      char decoded[6];
      const int n = escape(out != nullptr ? decoded : nullptr, surrogates);
      if (n == 0) return false;
      if (out != nullptr) {
        out->append(run, length);
        out->append(decoded, static_cast<std::size_t>(n));
      }
      run = s_ + p_;
    }
  }

  // Reads one escape; the cursor stands on its backslash. Writes the decoded
  // UTF-8 to buf when given and returns its length, or 0 after a fault. With
  // Surrogates::kAnyCodeUnit a surrogate that is not half of a pair is taken
  // as the code unit it names (three bytes, never valid UTF-8 text).
  int escape(char* buf, Surrogates surrogates) {
    ++p_;
    if (p_ == n_) return fail_at(n_, "EOF while parsing a string"), 0;
    const char simple = json_text::kSimpleEscapes[static_cast<unsigned char>(s_[p_])];
    if (simple == 0 && s_[p_] != 'u') return fail_here("invalid escape"), 0;
    ++p_;
    if (simple != 0) {
      if (buf) buf[0] = simple;
      return 1;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return 0;
    char local[4];
    if (surrogates == Surrogates::kAnyCodeUnit) {
      if (cp >= 0xD800 && cp <= 0xDBFF && low_surrogate_follows()) {
        std::uint32_t low = 0;
        p_ += 2;
        hex4(low);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      return encode_utf8(buf ? buf : local, cp);
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape"), 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == n_) return fail_at(n_, "EOF while parsing a string"), 0;
        if (s_[p_] != expected) return fail_here("unexpected end of hex escape"), 0;
        ++p_;
      }
      std::uint32_t low = 0;
      if (!hex4(low)) return 0;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape"), 0;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return encode_utf8(buf ? buf : local, cp);
  }

  // True when the cursor stands on "\\u" and four hex digits that name a low
  // surrogate.
  bool low_surrogate_follows() const {
    if (n_ - p_ < 6 || s_[p_] != '\\' || s_[p_ + 1] != 'u') return false;
    std::uint32_t unit = 0;
    for (std::size_t i = p_ + 2; i < p_ + 6; ++i) {
      const int d = hex_digit(s_[i]);
      if (d < 0) return false;
      unit = (unit << 4) | static_cast<std::uint32_t>(d);
    }
    return unit >= 0xDC00 && unit <= 0xDFFF;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (p_ == n_) return fail_at(n_, "EOF while parsing a string");
      const int d = hex_digit(s_[p_]);
      if (d < 0) return fail_here("invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  static int encode_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // ---- scalars ----------------------------------------------------------
  bool literal(std::string_view word) {
    for (char w : word) {
      if (p_ == n_) return fail_at(n_, "EOF while parsing a value");
      if (s_[p_] != w) return fail_here("expected ident");
      ++p_;
    }
    return true;
  }

  bool digit_at(std::size_t i) const { return i < n_ && s_[i] >= '0' && s_[i] <= '9'; }

  // Checks the number grammar and, with description, describes the value the
  // way type errors name it ("integer `5`", "floating point `1.5`"). Only a
  // value that is described must fit a double: one that is dropped may have
  // any size.
  bool number(std::string* description) {
    const std::size_t start = p_;
    bool is_float = false;
    if (s_[p_] == '-') ++p_;
    if (p_ == n_) return fail_at(n_, "EOF while parsing a value");
    if (s_[p_] == '0') {
      ++p_;
      if (digit_at(p_)) return fail_here("invalid number");
    } else if (digit_at(p_)) {
      while (digit_at(p_)) ++p_;
    } else {
      return fail_here("invalid number");
    }
    if (p_ < n_ && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (!digit_at(p_)) return p_ == n_ ? fail_at(n_, "EOF while parsing a value") : fail_here("invalid number");
      while (digit_at(p_)) ++p_;
    }
    if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digit_at(p_)) return p_ == n_ ? fail_at(n_, "EOF while parsing a value") : fail_here("invalid number");
      while (digit_at(p_)) ++p_;
    }
    if (description == nullptr) return true;
    const char* first = s_ + start;
    const char* last = s_ + p_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          *description = fmt::format("integer `{}`", v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          *description = fmt::format("integer `{}`", v);
          return true;
        }
      }
    }
    // Integers beyond 64 bits are read as floating point, as are fractions.
    const std::string digits(first, last);
    errno = 0;
    const double d = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(d)) return fail_at(p_, "number out of range");
    std::string f = fmt::format("{}", d);
    if (f.find_first_of(".eE") == std::string::npos && f.find("inf") == std::string::npos) f += ".0";
    *description = fmt::format("floating point `{}`", f);
    return true;
  }

  // ---- generic values ---------------------------------------------------
  // Object/array iteration in the reader's grammar. `first` is true before the
  // first member. Returns 1 when a member follows, 0 at the closing bracket.
  int next_member(bool& first, char close) {
    const char* comma_or_end = close == '}' ? "expected `,` or `}`" : "expected `,` or `]`";
    const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
    skip_ws();
    int c = peek();
    if (c == close) {
      ++p_;
      return 0;
    }
    if (c == ',' && !first) {
      ++p_;
      skip_ws();
      c = peek();
    } else if (c < 0) {
      fail_at(n_, eof);
      return -1;
    } else if (!first) {
      fail_here(comma_or_end);
      return -1;
    }
    first = false;
    if (c == close) {
      fail_here("trailing comma");
      return -1;
    }
    if (c < 0) {
      fail_at(n_, "EOF while parsing a value");
      return -1;
    }
    if (close == '}' && c != '"') {
      fail_here("key must be a string");
      return -1;
    }
    return 1;
  }

  bool colon() {
    skip_ws();
    if (p_ == n_) return fail_at(n_, "EOF while parsing an object");
    if (s_[p_] != ':') return fail_here("expected `:`");
    ++p_;
    return true;
  }

  // Reads the next member's key into key_view_ (cursor on its quote) and the
  // colon after it is left for the caller. A record's keys are only compared
  // with its fields, so there a lone surrogate simply names no field.
  bool key(Surrogates surrogates) {
    key_.clear();
    key_view_ = {};
    if (!string_body(&key_, &key_view_, surrogates)) return false;
    // A key without escapes is read where it stands in the text.
    if (key_view_.data() == nullptr) key_view_ = key_;
    return true;
  }

  // Checks any value and drops it.
  bool skip_value() {
    skip_ws();
    switch (peek()) {
      case -1: return fail_at(n_, "EOF while parsing a value");
      case '"': return string_body(nullptr, nullptr, Surrogates::kAnyCodeUnit);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        ++p_;
        if (!enter()) return false;
        bool first = true;
        for (;;) {
          const int r = next_member(first, ']');
          if (r < 0) return false;
          if (r == 0) break;
          if (!skip_value()) return false;
        }
        leave();
        return true;
      }
      case '{': {
        ++p_;
        if (!enter()) return false;
        bool first = true;
        for (;;) {
          const int r = next_member(first, '}');
          if (r < 0) return false;
          if (r == 0) break;
          if (!string_body(nullptr, nullptr, Surrogates::kAnyCodeUnit) || !colon() || !skip_value()) return false;
        }
        leave();
        return true;
      }
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(nullptr);
        return fail_here("expected value");
    }
  }

  // The value under the cursor has the wrong JSON type for a field that
  // expects `expected`: read the value far enough to name it, then fail.
  bool invalid_type(std::string_view expected) {
    std::string what;
    switch (peek()) {
      case -1: return fail_at(n_, "EOF while parsing a value");
      case '"': {
        std::string text;
        if (!string_body(&text)) return false;
        what = "string " + debug_quote(text);
        break;
      }
      case 't':
        if (!literal("true")) return false;
        what = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        what = "boolean `false`";
        break;
      case 'n':
        if (!literal("null")) return false;
        what = "null";
        break;
      case '[':
        ++p_;
        what = "sequence";
        break;
      case '{':
        ++p_;
        what = "map";
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          if (!number(&what)) return false;
        } else {
          return fail_here("expected value");
        }
    }
    return fail_at(p_, fmt::format("invalid type: {}, expected {}", what, expected));
  }

  static std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(ch);
          }
      }
    }
    out += '"';
    return out;
  }

  // ---- typed fields -----------------------------------------------------
  bool text_field(std::string& out) {
    skip_ws();
    if (peek() != '"') return invalid_type("a string");
    return string_body(keep_ ? &out : nullptr);
  }

  bool optional_text_field(std::optional<std::string>& out) {
    skip_ws();
    if (peek() == 'n') {
      if (!literal("null")) return false;
      out.reset();
      return true;
    }
    if (peek() != '"') return invalid_type("a string");
    std::string text;
    if (!string_body(keep_ ? &text : nullptr)) return false;
    out = std::move(text);
    return true;
  }

  // Images share the reader's text when it has one.
  bool image_list_field(std::vector<SharedText>& out) {
    skip_ws();
    if (peek() != '[') return invalid_type("a sequence");
    ++p_;
    if (!enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const int r = next_member(first, ']');
      if (r < 0) return false;
      if (r == 0) break;
      if (peek() != '"') return invalid_type("a string");
      if (!keep_) {
        if (!string_body(nullptr)) return false;
        continue;
      }
      std::string decoded;
      std::string_view as_is;
      if (!string_body(&decoded, owner_ ? &as_is : nullptr)) return false;
      if (as_is.data() != nullptr) {
        out.emplace_back(owner_, as_is);
      } else {
        out.emplace_back(std::move(decoded));
      }
    }
    leave();
    return true;
  }

  bool message_list_field(std::vector<MessageRow>& out) {
    skip_ws();
    if (peek() != '[') return invalid_type("a sequence");
    ++p_;
    if (!enter()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      const int r = next_member(first, ']');
      if (r < 0) return false;
      if (r == 0) break;
      if (!keep_messages_) {
        // Checked by the same rules, but nothing is kept.
        MessageRow scratch;
        keep_ = false;
        const bool ok = message(scratch);
        keep_ = true;
        if (!ok) return false;
        continue;
      }
      if (!message(out.emplace_back())) return false;
    }
    leave();
    return true;
  }

  // A struct's members: `fields` lists its keys in declared order, `read`
  // reads the value of field i, `required` says which must be present.
  template <std::size_t N, class ReadField>
  bool record(std::string_view type_name, const std::array<std::string_view, N>& fields,
              const std::array<bool, N>& required, ReadField&& read) {
    skip_ws();
    if (peek() != '{') return invalid_type(type_name);
    ++p_;
    if (!enter()) return false;
    std::array<bool, N> seen{};
    std::size_t next_field = 0;
    bool first = true;
    for (;;) {
      const int r = next_member(first, '}');
      if (r < 0) return false;
      if (r == 0) break;
      if (!key(Surrogates::kAnyCodeUnit)) return false;
      // Fields mostly come in the order they are written in, so the search
      // starts at the one after the last.
      std::size_t index = N;
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = next_field + k < N ? next_field + k : next_field + k - N;
        if (key_view_ == fields[i]) {
          index = i;
          next_field = i + 1 < N ? i + 1 : 0;
          break;
        }
      }
      if (index < N && seen[index]) return fail_at(p_, fmt::format("duplicate field `{}`", fields[index]));
      if (!colon()) return false;
      if (index == N) {
        if (!skip_value()) return false;
        continue;
      }
      seen[index] = true;
      if (!read(index)) return false;
    }
    leave();
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) return fail_at(p_, fmt::format("missing field `{}`", fields[i]));
    }
    return true;
  }

  bool message(MessageRow& m) {
    static constexpr std::array<std::string_view, 9> kFields = {
        keys::kId,       keys::kConversationId,   keys::kRole,   keys::kContent, keys::kOrigin,
        keys::kClientId, keys::kMessageCreatedAt, keys::kImages, keys::kThinking};
    static constexpr std::array<bool, 9> kRequired = {true, true, true, true, false, true, true, false, false};
    return record("struct MessageRow", kFields, kRequired, [&](std::size_t i) {
      switch (i) {
        case 0: return text_field(m.id);
        case 1: return text_field(m.conversation_id);
        case 2: return text_field(m.role);
        case 3: return text_field(m.content);
        case 4: return optional_text_field(m.origin);
        case 5: return text_field(m.client_id);
        case 6: return text_field(m.created_at);
        case 7: return image_list_field(m.images);
        default: return text_field(m.thinking);
      }
    });
  }

  const char* s_;
  std::size_t n_;
  std::shared_ptr<const std::string> owner_;  // the text's owner, when images share it
  bool keep_messages_;
  bool keep_ = true;  // false: strings are checked but not collected
  std::size_t p_ = 0;
  int depth_left_ = kMaxJsonDepth;
  std::string key_;            // a key decoded from escapes
  std::string_view key_view_;  // the current key, in the text or in key_
  std::string msg_;
  std::size_t at_ = 0;
};

bool Reader::parse_conversation(ConversationFile& out) {
  static constexpr std::array<std::string_view, 5> kFields = {keys::kId, keys::kTitle, keys::kCreatedAt,
                                                              keys::kUpdatedAt, keys::kMessages};
  static constexpr std::array<bool, 5> kRequired = {true, true, true, true, true};
  const bool ok = record("struct ConversationFile", kFields, kRequired, [&](std::size_t i) {
    switch (i) {
      case 0: return text_field(out.id);
      case 1: return text_field(out.title);
      case 2: return text_field(out.created_at);
      case 3: return text_field(out.updated_at);
      default: return message_list_field(out.messages);
    }
  });
  return ok && expect_end();
}

bool Reader::parse_settings(SettingsMap& out) {
  skip_ws();
  if (peek() != '{') return invalid_type("a map");
  ++p_;
  if (!enter()) return false;
  bool first = true;
  for (;;) {
    const int r = next_member(first, '}');
    if (r < 0) return false;
    if (r == 0) break;
    if (!key(Surrogates::kPaired) || !colon()) return false;
    std::string value;
    if (!text_field(value)) return false;
    out.insert_or_assign(std::string(key_view_), std::move(value));
  }
  leave();
  return expect_end();
}

// Why the reader refused the text. Bytes that are not UTF-8 are the fault to
// report wherever they stand, even after a fault of the JSON: the text as a
// whole is not text. Only a refused text is checked again for them.
Error refusal(const Reader& reader, std::string_view text) {
  if (!utf8::valid(text)) {
    return make_error(with_position("invalid UTF-8", text, utf8::first_invalid(text) + 1));
  }
  return make_error(reader.error_text());
}

}  // namespace

Result<ConversationFile> parse_conversation_file(std::string_view text) {
  ConversationFile out;
  Reader reader(text);
  if (!reader.parse_conversation(out)) return refusal(reader, text);
  return out;
}

Result<ConversationFile> parse_conversation_file(const std::shared_ptr<const std::string>& text) {
  ConversationFile out;
  Reader reader(text);
  if (!reader.parse_conversation(out)) return refusal(reader, *text);
  return out;
}

Result<ConversationRow> parse_conversation_summary(std::string_view text) {
  ConversationFile out;
  Reader reader(text, /*keep_messages=*/false);
  if (!reader.parse_conversation(out)) return refusal(reader, text);
  return ConversationRow{std::move(out.id), std::move(out.title), std::move(out.created_at), std::move(out.updated_at)};
}

std::optional<SettingsMap> parse_settings(std::string_view text) {
  SettingsMap out;
  Reader reader(text);
  if (!reader.parse_settings(out)) return std::nullopt;
  return out;
}

}  // namespace zelka
