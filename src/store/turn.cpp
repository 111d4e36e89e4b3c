/*
 * Converts stored message rows into the turns the page receives and writes them as JSON text.
 * turns_json passes each row through turn_from_row, skips rows whose role is neither user nor
 * agent, and appends each kept turn with append_turn_json.
 */
#include "store/turn.h"

#include "store/json_text.h"

namespace zelka {

std::optional<Turn> turn_from_row(const MessageRow& row) {
  TurnRole role;
  if (row.role == kUserRole) {
    role = TurnRole::kUser;
  } else if (row.role == kAgentRole) {
    role = TurnRole::kAgent;
  } else {
    return std::nullopt;
  }
  return Turn{role, row.content, row.images, row.thinking};
}

void append_turn_json(std::string& out, const Turn& turn) {
  using json_text::append_key;
  using json_text::append_quoted;
  out.push_back('{');
  append_key(out, keys::kRole, /*first=*/true);
  // The role text comes from the enum, so it always equals kUserRole or kAgentRole exactly.
  append_quoted(out, turn.role == TurnRole::kUser ? kUserRole : kAgentRole);
  append_key(out, keys::kContent);
  append_quoted(out, turn.content);
  if (!turn.images.empty()) {
    append_key(out, keys::kImages);
    out.push_back('[');
    for (std::size_t i = 0; i < turn.images.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_quoted(out, turn.images[i]);
    }
    out.push_back(']');
  }
  if (!turn.thinking.empty()) {
    append_key(out, keys::kThinking);
    append_quoted(out, turn.thinking);
  }
  out.push_back('}');
}

std::string turns_json(const std::vector<MessageRow>& rows) {
  std::string out = "[";
  bool first = true;
  for (const MessageRow& row : rows) {
    auto turn = turn_from_row(row);
    if (!turn) continue;
    // The comma depends on whether a turn has already been written, not on the row's index. For
    // example, rows with roles system, user, agent give "[{user…},{agent…}]" with no leading
    // comma.
    if (!first) out.push_back(',');
    first = false;
    append_turn_json(out, *turn);
  }
  out.push_back(']');
  return out;
}

}  // namespace zelka
