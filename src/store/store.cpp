/*
 * Keeps a data directory holding a conversations directory, with one <id>.json file per
 * conversation, and a settings.json. open must succeed first, since it creates both directories.
 * Every change reads the whole file, edits it in memory and writes it all back through
 * write_conv_file or replace_file; nothing is cached between calls. An id is checked by
 * is_valid_conversation_id before it becomes a path, and faults return as Result errors whose text
 * names the operation.
 */
#include "store/store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "store/json_writer.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace zelka {

namespace {
constexpr std::string_view kInvalidIdReason = "invalid conversation id";

// stat follows symbolic links, so a link to a directory counts as one.
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, trying the full path first and its parents only when something
// is missing, so the error reported is the one of the path asked for. Every
// new directory gets 0777 less the umask; one that exists already (also
// through a symbolic link) is accepted as it is.
Result<void> create_dir_all(const std::filesystem::path& dir) {
  // An empty path succeeds without creating anything.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Any failure other than a missing parent, such as EEXIST, is accepted when the path is already
  // a directory; otherwise mkdir's own error is reported.
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return make_error(os_error_text(err));
  }
  const std::filesystem::path parent = dir.parent_path();
  // An empty parent, or a parent equal to the path (the root), leaves nothing higher to create, so
  // the first ENOENT is reported. For example, with only "a" existing, "a/b/c" fails, the
  // recursion creates "a/b", and the retry creates "a/b/c".
  if (parent.empty() || parent == dir) return make_error(os_error_text(err));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  // The retry also accepts a directory that appeared between the two mkdir calls.
  if (is_dir(dir)) return {};
  return make_error(os_error_text(err));
}
}  // namespace

Result<Store> Store::open(const std::filesystem::path& data_dir) {
  std::fprintf(stderr, "[store] initializing at: %s\n", utf8::lossy(data_dir.native()).c_str());
  if (auto made = create_dir_all(data_dir); !made) {
    return make_error(fmt::format("Failed to create data directory: {}", made.error()));
  }
  // The conversations directory is created only after the data directory it lives in exists.
  Store store{data_dir / "conversations", data_dir / "settings.json"};
  if (auto made = create_dir_all(store.conversations_dir); !made) {
    return make_error(fmt::format("Failed to create conversations directory: {}", made.error()));
  }
  std::fprintf(stderr, "[store] ready\n");
  return store;
}

// Accepts any id that is not empty and contains neither '/' nor a NUL byte.
bool is_valid_conversation_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::filesystem::path Store::conversation_path(std::string_view id) const {
  // For example, id "abc" maps to conversations/abc.json.
  return conversations_dir / fmt::format("{}.json", id);
}

Result<ConversationFile> Store::read_conv_file(std::string_view id) const {
  if (!is_valid_conversation_id(id)) {
    return make_error(fmt::format("Failed to read conversation {}: {}", id, kInvalidIdReason));
  }
  auto text = read_whole_file(conversation_path(id));
  if (!text) return make_error(fmt::format("Failed to read conversation {}: {}", id, text.error()));
  // The images of the file share its text rather than copy it.
  const auto shared = std::make_shared<const std::string>(std::move(*text));
  // shared stays alive as long as any image parsed from it does.
  auto parsed = parse_conversation_file(shared);
  if (parsed) return parsed;
  // Text that is not UTF-8 fails as a read, before any parse, whatever else is
  // wrong with it.
  if (!utf8::valid(*shared)) {
    return make_error(fmt::format("Failed to read conversation {}: stream did not contain valid UTF-8", id));
  }
  return make_error(fmt::format("Failed to parse conversation {}: {}", id, parsed.error()));
}

Result<void> Store::write_conv_file(const ConversationFile& file) const {
  if (!is_valid_conversation_id(file.id)) {
    return make_error(fmt::format("Failed to write conversation: {}", kInvalidIdReason));
  }
  const std::string text = write_conversation_pretty(file);
  auto written = replace_file(conversation_path(file.id), text);
  if (!written) return make_error(fmt::format("Failed to write conversation: {}", written.error()));
  return {};
}

// "a.json" passes; ".json" fails because the dot is first, "a.JSON" fails because the match is
// case-sensitive, and "a.json.bak" fails.
bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

Result<std::vector<ConversationRow>> Store::list_conversations() const {
  // closedir runs on every return, including the error paths below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(conversations_dir.c_str()), ::closedir);
  if (!dir) {
    return make_error(fmt::format("Failed to list conversations directory: {}", os_error_text(errno)));
  }
  std::vector<ConversationRow> rows;
  std::string buffer;
  for (;;) {
    // A listing that fails part-way simply ends: the rows so far are the answer.
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !has_json_extension(name)) continue;
    // Each file is read relative to the open directory into one reused buffer; unreadable or
    // unparsable files are skipped without error.
    auto text = read_whole_file_reusing_at(::dirfd(dir.get()), entry->d_name, buffer);
    // The summary's reader checks the bytes as UTF-8 too.
    if (!text) continue;
    auto file = parse_conversation_summary(*text);
    if (!file) continue;
    rows.push_back(std::move(*file));
  }
  // Newest first by updatedAt, compared byte by byte as strings; stable_sort keeps directory order
  // among equal timestamps.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConversationRow& a, const ConversationRow& b) { return b.updated_at < a.updated_at; });
  return rows;
}

// A new file has no messages and equal created and updated times. It is read back after writing,
// so the returned row is what parsing yields.
Result<ConversationRow> Store::create_conversation(std::string title) const {
  ConversationFile file;
  file.id = new_uuid_v4();
  file.title = std::move(title);
  file.created_at = now_rfc3339();
  file.updated_at = file.created_at;
  ZELKA_TRY_VOID(write_conv_file(file));
  // The read error's own text is not passed on.
  auto back = read_conv_file(file.id);
  if (!back) return make_error("Conversation not found after creation");
  return ConversationRow::from(*back);
}

// The whole file is rewritten; its messages are unchanged, but updated_at moves to now.
Result<void> Store::rename_conversation(std::string_view id, std::string title) const {
  ZELKA_TRY(auto file, read_conv_file(id));
  file.title = std::move(title);
  file.updated_at = now_rfc3339();
  return write_conv_file(file);
}

Result<void> Store::delete_conversation(std::string_view id) const {
  if (!is_valid_conversation_id(id)) {
    return make_error(fmt::format("Failed to delete conversation {}: {}", id, kInvalidIdReason));
  }
  const auto path = conversation_path(id);
  struct stat st {};
  // No file (or no way to see it) is not an error: there is nothing to remove.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) {
    return make_error(fmt::format("Failed to delete conversation {}: {}", id, os_error_text(errno)));
  }
  std::fprintf(stderr, "[store] deleted conversation: %.*s\n", static_cast<int>(id.size()), id.data());
  return {};
}

// Each appended message gets two fresh ids (id and client_id), the local origin, and a created_at
// equal to the file's new updated_at. Each image string is moved into a SharedText that owns it.
Result<void> Store::append_message(std::string_view id, NewMessage message) const {
  const std::string client_id = new_uuid_v4();
  ZELKA_TRY(auto file, read_conv_file(id));
  file.updated_at = now_rfc3339();
  MessageRow& m = file.messages.emplace_back();
  m.id = new_uuid_v4();
  m.conversation_id = std::string(id);
  m.role = std::move(message.role);
  m.content = std::move(message.content);
  m.origin = std::string(kLocalOrigin);
  m.client_id = client_id;
  m.created_at = file.updated_at;
  for (std::string& image : message.images) m.images.emplace_back(std::move(image));
  m.thinking = std::move(message.thinking);
  return write_conv_file(file);
}

// A missing, unreadable or invalid settings file gives an empty map.
SettingsMap Store::load_settings() const {
  auto text = read_whole_file(settings_path);
  if (!text) return {};
  return parse_settings(*text).value_or(SettingsMap{});
}

// Since load_settings yields an empty map on any fault, an unreadable existing file is replaced by
// one holding only this key. Unlike conversation files, this one is written with
// FileAccess::kOwnerOnly.
Result<void> Store::save_setting(std::string_view key, std::string_view value) const {
  SettingsMap settings = load_settings();
  settings.insert_or_assign(std::string(key), std::string(value));
  auto written = replace_file(settings_path, write_settings_pretty(settings), FileAccess::kOwnerOnly);
  if (!written) return make_error(fmt::format("Failed to write settings: {}", written.error()));
  return {};
}

}  // namespace zelka
