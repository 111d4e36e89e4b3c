#pragma once
// The writer of the store's files (pretty form, two-space indent, no line
// break at the end) and of the compact conversation rows.

#include <string>
#include <vector>

#include "store/json_reader.h"
#include "store/records.h"

namespace zelka {

std::string write_conversation_pretty(const ConversationFile& file);
std::string write_settings_pretty(const SettingsMap& settings);

// {"id":...,"title":...,"createdAt":...,"updatedAt":...}
void append_row_json(std::string& out, const ConversationRow& row);
std::string row_json(const ConversationRow& row);
// The rows as one JSON array.
std::string rows_json(const std::vector<ConversationRow>& rows);

}  // namespace zelka
