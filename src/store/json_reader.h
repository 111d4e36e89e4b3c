#pragma once
// The reader of the store's files. It accepts exactly RFC 8259 JSON and reports
// faults in the form "<message> at line L column C", where the column counts
// bytes and points at the offending byte (the end of the text for a premature
// end).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.h"
#include "util/result.h"

namespace zelka {

// Deepest nesting of arrays and objects the reader follows; one level more is
// refused with "recursion limit exceeded" instead of risking the stack.
inline constexpr int kMaxJsonDepth = 127;

using SettingsMap = std::map<std::string, std::string>;

// Reads a conversation file's text (bytes that must be UTF-8). The check of
// the bytes is part of the one pass over them; bytes that are not UTF-8 are
// the fault reported, wherever they stand.
Result<ConversationFile> parse_conversation_file(std::string_view text);

// The same for text held in shared memory (a file's text as read): images
// without escapes are not copied but share the text.
Result<ConversationFile> parse_conversation_file(const std::shared_ptr<const std::string>& text);

// Checks a conversation file's text exactly as parse_conversation_file does,
// keeping only the summary: the listing's reader.
Result<ConversationRow> parse_conversation_summary(std::string_view text);

// Reads settings.json's text: one object whose values are all strings. Any
// fault gives nothing; a key given twice keeps its later value.
std::optional<SettingsMap> parse_settings(std::string_view text);

}  // namespace zelka
