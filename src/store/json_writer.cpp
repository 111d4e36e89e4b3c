/*
 * Builds the store's text forms: a pretty conversation file, a pretty settings file, and compact
 * conversation rows. write_conversation_pretty sizes the buffer once with estimate, writes the
 * file's members at a two-space indent, then hands each message to write_message at four and six
 * spaces. member and text_member produce every `"key": value` line, and every string value goes
 * through append_quoted. The rows use append_key instead, with no spaces or line breaks.
 */
#include "store/json_writer.h"

#include "store/json_text.h"

namespace zelka {

namespace {

using json_text::append_quoted;

// Bytes the pretty form adds around the strings of one message, rounded up;
// only used to size the buffer once.
constexpr std::size_t kMessageOverhead = 256;

std::size_t estimate(const ConversationFile& f) {
  // The fixed 256 covers the file's braces, keys and indentation; each string is counted at its
  // raw length, before any escapes.
  std::size_t n = 256 + f.id.size() + f.title.size() + f.created_at.size() + f.updated_at.size();
  for (const MessageRow& m : f.messages) {
    n += kMessageOverhead + m.id.size() + m.conversation_id.size() + m.role.size() + m.content.size() +
         (m.origin ? m.origin->size() : 0) + m.client_id.size() + m.created_at.size() + m.thinking.size();
    // Each image adds 16 bytes for its indent, quotes, comma and line break.
    for (const SharedText& img : m.images) n += img.size() + 16;
  }
  // Escapes grow the text; a little slack avoids a second allocation for
  // ordinary chat text.
  return n + n / 64;
}

// Writes only the indent, the quoted key and ": "; the caller writes the value and what follows
// it.
void member(std::string& out, std::string_view indent, std::string_view key) {
  out.append(indent);
  append_quoted(out, key);
  out.append(": ");
}

// With last set, no comma follows, so the object's final member still leaves valid JSON.
void text_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                 bool last = false) {
  member(out, indent, key);
  append_quoted(out, value);
  out.append(last ? "\n" : ",\n");
}

// Writes one message at a four-space indent with its members at six, always in this order and
// always all nine, so the keys never depend on the data.
void write_message(std::string& out, const MessageRow& m) {
  constexpr std::string_view in = "      ";
  out.append("    {\n");
  text_member(out, in, keys::kId, m.id);
  text_member(out, in, keys::kConversationId, m.conversation_id);
  text_member(out, in, keys::kRole, m.role);
  text_member(out, in, keys::kContent, m.content);
  // An absent origin is written as null, not left out, so the key is always present.
  member(out, in, keys::kOrigin);
  if (m.origin) {
    append_quoted(out, *m.origin);
  } else {
    out.append("null");
  }
  out.append(",\n");
  text_member(out, in, keys::kClientId, m.client_id);
  text_member(out, in, keys::kMessageCreatedAt, m.created_at);
  member(out, in, keys::kImages);
  // No images gives an inline "[]"; otherwise each image has its own line at eight spaces, with a
  // comma after every one but the last.
  if (m.images.empty()) {
    out.append("[]");
  } else {
    out.append("[\n");
    for (std::size_t i = 0; i < m.images.size(); ++i) {
      out.append("        ");
      append_quoted(out, m.images[i]);
      out.append(i + 1 < m.images.size() ? ",\n" : "\n");
    }
    out.append(in);
    out.append("]");
  }
  out.append(",\n");
  // thinking closes the object, so it takes no comma.
  text_member(out, in, keys::kThinking, m.thinking, /*last=*/true);
  // No line break after the brace: the caller adds ",\n" or "\n" depending on whether more
  // messages follow.
  out.append("    }");
}

}  // namespace

std::string write_conversation_pretty(const ConversationFile& f) {
  std::string out;
  out.reserve(estimate(f));
  constexpr std::string_view in = "  ";
  out.append("{\n");
  text_member(out, in, keys::kId, f.id);
  text_member(out, in, keys::kTitle, f.title);
  text_member(out, in, keys::kCreatedAt, f.created_at);
  text_member(out, in, keys::kUpdatedAt, f.updated_at);
  member(out, in, keys::kMessages);
  // An empty message list is written inline as "[]", matching empty images.
  if (f.messages.empty()) {
    out.append("[]");
  } else {
    out.append("[\n");
    for (std::size_t i = 0; i < f.messages.size(); ++i) {
      write_message(out, f.messages[i]);
      out.append(i + 1 < f.messages.size() ? ",\n" : "\n");
    }
    out.append("  ]");
  }
  out.append("\n}");
  return out;
}

// An empty map gives "{}" with no line breaks. The map yields its keys in sorted order, so the
// file lists them sorted, and ++i == size marks the last one.
std::string write_settings_pretty(const SettingsMap& settings) {
  if (settings.empty()) return "{}";
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& [key, value] : settings) {
    text_member(out, "  ", key, value, ++i == settings.size());
  }
  out.append("}");
  return out;
}

// Compact form: append_key writes the constant keys unescaped, and only the values are quoted.
void append_row_json(std::string& out, const ConversationRow& row) {
  out.push_back('{');
  json_text::append_key(out, keys::kId, /*first=*/true);
  append_quoted(out, row.id);
  json_text::append_key(out, keys::kTitle);
  append_quoted(out, row.title);
  json_text::append_key(out, keys::kCreatedAt);
  append_quoted(out, row.created_at);
  json_text::append_key(out, keys::kUpdatedAt);
  append_quoted(out, row.updated_at);
  out.push_back('}');
}

std::string row_json(const ConversationRow& row) {
  std::string out;
  append_row_json(out, row);
  return out;
}

// An empty vector gives "[]"; commas go only between rows.
std::string rows_json(const std::vector<ConversationRow>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_row_json(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace zelka
