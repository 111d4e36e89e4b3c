#pragma once
// The local store: one JSON file per conversation in `conversations_dir`, and
// settings.json. Every file operation on them is here. No cache and no lock of
// its own: callers hold AppState's store lock around every use.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_reader.h"
#include "store/records.h"
#include "util/result.h"

namespace zelka {

// A conversation id may name a file only when it is non-empty and holds
// neither "/" nor NUL, so "<id>.json" always stands directly inside the
// conversations directory.
bool is_valid_conversation_id(std::string_view id);

// True when a directory entry's name has the extension "json" (exactly): the
// text after its last ".", where a name whose only "." is its first character
// has none.
bool has_json_extension(std::string_view file_name);

inline constexpr std::string_view kNewChatTitle = "New Chat";
inline constexpr std::string_view kLocalOrigin = "local";

// A message as a caller hands it in; the store adds its ids and its time.
struct NewMessage {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::string thinking;
};

struct Store {
  std::filesystem::path conversations_dir;
  std::filesystem::path settings_path;

  // Creates the data directory and its "conversations" directory (an empty
  // path means the current working directory) and logs the two "[store]" lines.
  static Result<Store> open(const std::filesystem::path& data_dir);

  std::filesystem::path conversation_path(std::string_view id) const;

  Result<ConversationFile> read_conv_file(std::string_view id) const;
  Result<void> write_conv_file(const ConversationFile& file) const;

  // The conversation operations. Each one that changes a conversation draws
  // its identifiers and reads the clock once, here.

  // The rows of every readable conversation file, newest "updatedAt" first
  // (stable: equal times keep the listing's order). Unreadable or malformed
  // files are left out without a word.
  Result<std::vector<ConversationRow>> list_conversations() const;
  // Writes a new empty conversation and answers its row as read back.
  Result<ConversationRow> create_conversation(std::string title) const;
  // The title as given, "updatedAt" now; messages and "createdAt" stay.
  Result<void> rename_conversation(std::string_view id, std::string title) const;
  // Removes the file when there is one; no file is not an error.
  Result<void> delete_conversation(std::string_view id) const;
  // Appends one message with origin "local", stamped with the conversation's
  // new "updatedAt".
  Result<void> append_message(std::string_view id, NewMessage message) const;

  SettingsMap load_settings() const;
  Result<void> save_setting(std::string_view key, std::string_view value) const;
};

}  // namespace zelka
