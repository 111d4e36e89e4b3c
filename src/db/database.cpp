#include "db/database.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "db/json_text.h"
#include "db/json_writer.h"
#include "util/files.h"
#include "util/os_error.h"

namespace zelka {

namespace {
constexpr std::string_view kInvalidIdReason = "invalid conversation id";

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, trying the full path first and its parents only when something
// is missing, so the error reported is the one of the path asked for. Every
// new directory gets 0777 less the umask; one that exists already (also
// through a symbolic link) is accepted as it is.
Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return make_error(os_error_text(err));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return make_error(os_error_text(err));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_dir(dir)) return {};
  return make_error(os_error_text(err));
}
}  // namespace

Result<Database> Database::open(const std::filesystem::path& data_dir) {
  std::fprintf(stderr, "[store] initializing at: %s\n", utf8_lossy(data_dir.native()).c_str());
  if (auto made = create_dir_all(data_dir); !made) {
    return make_error(fmt::format("Failed to create data directory: {}", made.error()));
  }
  Database db{data_dir / "conversations", data_dir / "settings.json"};
  if (auto made = create_dir_all(db.conversations_dir); !made) {
    return make_error(fmt::format("Failed to create conversations directory: {}", made.error()));
  }
  std::fprintf(stderr, "[store] ready\n");
  return db;
}

bool is_valid_conversation_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::filesystem::path Database::conversation_path(std::string_view id) const {
  return conversations_dir / fmt::format("{}.json", id);
}

Result<ConversationFile> Database::read_conv_file(std::string_view id) const {
  if (!is_valid_conversation_id(id)) {
    return make_error(fmt::format("Failed to read conversation {}: {}", id, kInvalidIdReason));
  }
  auto text = read_whole_file(conversation_path(id));
  if (!text) return make_error(fmt::format("Failed to read conversation {}: {}", id, text.error()));
  // The images of the file share its text rather than copy it.
  const auto shared = std::make_shared<const std::string>(std::move(*text));
  auto parsed = parse_conversation_file(shared);
  if (parsed) return parsed;
  // Text that is not UTF-8 fails as a read, before any parse, whatever else is
  // wrong with it.
  if (!json_text::is_valid_utf8(*shared)) {
    return make_error(fmt::format("Failed to read conversation {}: stream did not contain valid UTF-8", id));
  }
  return make_error(fmt::format("Failed to parse conversation {}: {}", id, parsed.error()));
}

Result<void> Database::write_conv_file(const ConversationFile& file) const {
  if (!is_valid_conversation_id(file.id)) {
    return make_error(fmt::format("Failed to write conversation: {}", kInvalidIdReason));
  }
  const std::string text = write_conversation_pretty(file);
  auto written = replace_file(conversation_path(file.id), text);
  if (!written) return make_error(fmt::format("Failed to write conversation: {}", written.error()));
  return {};
}

SettingsMap Database::load_settings() const {
  auto text = read_whole_file(settings_path);
  if (!text) return {};
  return parse_settings(*text).value_or(SettingsMap{});
}

Result<void> Database::save_setting(std::string_view key, std::string_view value) const {
  SettingsMap settings = load_settings();
  settings.insert_or_assign(std::string(key), std::string(value));
  auto written = replace_file(settings_path, write_settings_pretty(settings), FileAccess::kOwnerOnly);
  if (!written) return make_error(fmt::format("Failed to write settings: {}", written.error()));
  return {};
}

}  // namespace zelka
