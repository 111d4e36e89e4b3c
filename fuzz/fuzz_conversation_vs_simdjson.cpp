// The conversation reader against an independent parser (simdjson's DOM) on
// the same bytes: both must accept or refuse alike, and an accepted record
// must hold the values simdjson decoded. Where the two differ by design the
// expectation is worked out from simdjson's view of the text:
// - the record's shape: the top-level object, its required keys, the types
//   of known fields, a known key given twice (simdjson keeps both) and the
//   nesting limit are checked here on simdjson's tree;
// - the reader drops unknown members whatever they hold, so a number beyond a
//   double or a surrogate that is not half of a pair may stand there: when
//   simdjson refuses a text the reader accepted, every number is replaced by 0
//   and every such surrogate by U+007F (a character no key holds), and
//   simdjson must then accept the text and agree with the record;
// - a byte order mark is not JSON to the reader.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "store/json_reader.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Held in locals: a range-for over a temporary result would outlive it.
simdjson::dom::array array_of(element e) { return simdjson::dom::array(e.get_array().value_unsafe()); }
simdjson::dom::object object_of(element e) { return simdjson::dom::object(e.get_object().value_unsafe()); }

int depth_of(element e) {
  int deepest = 0;
  if (e.type() == element_type::ARRAY) {
    for (element child : array_of(e)) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  if (e.type() == element_type::OBJECT) {
    for (auto field : object_of(e)) deepest = std::max(deepest, depth_of(field.value));
    return deepest + 1;
  }
  return 0;
}

bool text_of(element e, std::string& out) {
  if (e.type() != element_type::STRING) return false;
  out = std::string(e.get_string().value_unsafe());
  return true;
}

// Walks an object's members in order, calling read(index, value) for each
// whose key is keys[index]. False when a known key comes twice, read refuses,
// or a key marked required is missing at the end.
template <std::size_t N, class Read>
bool members(element e, const std::array<std::string_view, N>& keys, const std::array<bool, N>& required, Read read) {
  if (e.type() != element_type::OBJECT) return false;
  std::array<bool, N> seen{};
  for (auto field : object_of(e)) {
    const auto known = std::find(keys.begin(), keys.end(), field.key);
    if (known == keys.end()) continue;
    const auto index = static_cast<std::size_t>(known - keys.begin());
    if (seen[index] || !read(index, field.value)) return false;
    seen[index] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) return false;
  }
  return true;
}

std::optional<zelka::MessageRow> message_of(element e) {
  zelka::MessageRow m;
  constexpr std::array<std::string_view, 9> kKeys = {"id",        "conversation_id", "role",   "content", "origin",
                                                     "client_id", "created_at",      "images", "thinking"};
  constexpr std::array<bool, 9> kRequired = {true, true, true, true, false, true, true, false, false};
  const bool ok = members(e, kKeys, kRequired, [&](std::size_t index, element v) {
    switch (index) {
      case 0: return text_of(v, m.id);
      case 1: return text_of(v, m.conversation_id);
      case 2: return text_of(v, m.role);
      case 3: return text_of(v, m.content);
      case 4:
        if (v.type() == element_type::NULL_VALUE) return true;
        return text_of(v, m.origin.emplace());
      case 5: return text_of(v, m.client_id);
      case 6: return text_of(v, m.created_at);
      case 7:
        if (v.type() != element_type::ARRAY) return false;
        for (element image : array_of(v)) {
          std::string text;
          if (!text_of(image, text)) return false;
          m.images.emplace_back(std::move(text));
        }
        return true;
      default: return text_of(v, m.thinking);
    }
  });
  if (!ok) return std::nullopt;
  return m;
}

// The record simdjson's tree describes, or nothing where the reader must refuse.
std::optional<zelka::ConversationFile> record_of(element root) {
  if (depth_of(root) > zelka::kMaxJsonDepth) return std::nullopt;
  zelka::ConversationFile f;
  constexpr std::array<std::string_view, 5> kKeys = {"id", "title", "createdAt", "updatedAt", "messages"};
  constexpr std::array<bool, 5> kRequired = {true, true, true, true, true};
  const bool ok = members(root, kKeys, kRequired, [&](std::size_t index, element v) {
    switch (index) {
      case 0: return text_of(v, f.id);
      case 1: return text_of(v, f.title);
      case 2: return text_of(v, f.created_at);
      case 3: return text_of(v, f.updated_at);
      default:
        if (v.type() != element_type::ARRAY) return false;
        for (element item : array_of(v)) {
          auto m = message_of(item);
          if (!m) return false;
          f.messages.push_back(std::move(*m));
        }
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return f;
}

int hex_value(std::string_view four) {
  int v = 0;
  for (char c : four) {
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text with every number made 0 and every surrogate escape that is not
// half of a pair made \u007f. Only called on text the reader accepted, so
// its strings and escapes are well formed.
std::string neutralised(std::string_view t) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (t[i + 1] != 'u') {
        out.append(t.substr(i, 2));
        i += 2;
        continue;
      }
      const int unit = hex_value(t.substr(i + 2, 4));
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      if (high && t.size() - i >= 12 && t[i + 6] == '\\' && t[i + 7] == 'u') {
        const int low = hex_value(t.substr(i + 8, 4));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(t.substr(i, 12));
          i += 12;
          continue;
        }
      }
      out.append(unit >= 0xD800 && unit <= 0xDFFF ? std::string_view("\\u007f") : t.substr(i, 6));
      i += 6;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      while (i < t.size() && std::string_view("+-.0123456789eE").find(t[i]) != std::string_view::npos) ++i;
      out.push_back('0');
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = zelka::parse_conversation_file(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (ours) std::abort();
    return 0;
  }
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    const auto expected = record_of(root);
    if (expected.has_value() != ours.ok()) std::abort();
    if (expected && !(*expected == *ours)) std::abort();
    return 0;
  }
  if (!ours) return 0;
  const std::string plain = neutralised(text);
  simdjson::dom::parser again;
  if (again.parse(plain).get(root) != simdjson::SUCCESS) std::abort();
  const auto expected = record_of(root);
  if (!expected || !(*expected == *ours)) std::abort();
  return 0;
}
