#pragma once
#include <string_view>
#include <vector>

#include "db/database.h"

namespace zelka {

// True when a directory entry's name has the extension "json" (exactly): the
// text after its last ".", where a name whose only "." is its first character
// has none.
bool has_json_extension(std::string_view file_name);

// The rows of every readable conversation file in `conversations_dir`,
// newest "updatedAt" first (stable: equal times keep the listing's order).
// Unreadable or malformed files are left out without a word.
Result<std::vector<ConversationRow>> list_conversations(const Database& db);

}  // namespace zelka
