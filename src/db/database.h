#pragma once
// The local store: one JSON file per conversation in `conversations_dir`, and
// settings.json. No cache and no lock of its own: callers hold AppState's
// database lock around every use.

#include <filesystem>
#include <string>
#include <string_view>

#include "db/json_reader.h"
#include "db/records.h"
#include "util/result.h"

namespace zelka {

// A conversation id may name a file only when it is non-empty and holds
// neither "/" nor NUL, so "<id>.json" always stands directly inside the
// conversations directory.
bool is_valid_conversation_id(std::string_view id);

struct Database {
  std::filesystem::path conversations_dir;
  std::filesystem::path settings_path;

  // Creates the data directory and its "conversations" directory (an empty
  // path means the current working directory) and logs the two "[store]" lines.
  static Result<Database> open(const std::filesystem::path& data_dir);

  std::filesystem::path conversation_path(std::string_view id) const;

  Result<ConversationFile> read_conv_file(std::string_view id) const;
  Result<void> write_conv_file(const ConversationFile& file) const;
  SettingsMap load_settings() const;
  Result<void> save_setting(std::string_view key, std::string_view value) const;
};

}  // namespace zelka
