#pragma once
// One message of an opened conversation as the page receives it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace zelka {

enum class TurnRole { kUser, kAgent };

// The roles of stored messages that are turns, as the file and the page write them.
inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kAgentRole = "agent";

struct Turn {
  TurnRole role;
  std::string content;
  std::vector<SharedText> images;
  std::string thinking;
};

// "user" and "agent" rows become turns; a row with any other role gives none.
std::optional<Turn> turn_from_row(const MessageRow& row);

// {"role":..,"content":..[,"images":[..]][,"thinking":..]}, empty ones left out.
void append_turn_json(std::string& out, const Turn& turn);

// The turns of the rows, in order, as one JSON array.
std::string turns_json(const std::vector<MessageRow>& rows);

}  // namespace zelka
