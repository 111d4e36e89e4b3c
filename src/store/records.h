/*
 * Holds the records the store reads and writes, and the key under which each field is stored. A
 * ConversationFile owns its MessageRows, and ConversationRow::from cuts it down to the four fields
 * the listing shows. The defaulted equalities compare field by field, so a file equals another
 * only if every message and every image matches.
 */
#pragma once
// The stored records and the keys they are written under.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/shared_text.h"

namespace zelka {

namespace keys {
// ConversationFile
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kUpdatedAt = "updatedAt";
inline constexpr std::string_view kMessages = "messages";
// MessageRow
inline constexpr std::string_view kConversationId = "conversation_id";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kOrigin = "origin";
inline constexpr std::string_view kClientId = "client_id";
// The file writes its timestamps as createdAt and updatedAt, while a message uses created_at; the
// two spellings need separate constants. kId serves both the file and each message.
inline constexpr std::string_view kMessageCreatedAt = "created_at";
inline constexpr std::string_view kImages = "images";
inline constexpr std::string_view kThinking = "thinking";
// Settings
inline constexpr std::string_view kApiKey = "api_key";
}  // namespace keys

struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  // No value is written as JSON null, not as an empty string.
  std::optional<std::string> origin;
  std::string client_id;
  std::string created_at;
  // Equality compares the images' text, not which buffer holds it, so a read-back file equals the
  // one written.
  std::vector<SharedText> images;  // data URLs
  std::string thinking;

  bool operator==(const MessageRow&) const = default;
};

struct ConversationFile {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<MessageRow> messages;

  bool operator==(const ConversationFile&) const = default;
};

// The summary the conversation list shows.
struct ConversationRow {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;

  // Copies the four summary fields and drops the messages.
  static ConversationRow from(const ConversationFile& file) {
    return {file.id, file.title, file.created_at, file.updated_at};
  }
  bool operator==(const ConversationRow&) const = default;
};

}  // namespace zelka
