// The conversation commands: list, create, open, rename, delete, append a
// message, and read the active conversation.

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "commands/store_lock.h"
#include "commands/table.h"
#include "db/json_text.h"
#include "db/json_writer.h"
#include "db/listing.h"
#include "types/turn.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/os_error.h"

namespace zelka {

namespace {

constexpr std::string_view kNewChatTitle = "New Chat";

std::string rows_json(const std::vector<ConversationRow>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_row_json(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

void get_conversations(const CallPtr& call) {
  auto store = StoreLock::take(call->state());
  if (!store) return call->fail(store.error());
  auto rows = list_conversations(store->db());
  if (!rows) return call->fail(rows.error());
  call->ok_json(rows_json(*rows));
}

void create_conversation(const CallPtr& call) {
  auto title = call->optional_text("title");
  if (!title) return call->fail(title.error());
  ConversationFile file;
  file.id = new_uuid_v4();
  file.title = title->value_or(std::string(kNewChatTitle));
  ConversationRow row;
  {
    auto store = StoreLock::take(call->state());
    if (!store) return call->fail(store.error());
    file.created_at = now_rfc3339();
    file.updated_at = file.created_at;
    if (auto written = store->db().write_conv_file(file); !written) return call->fail(written.error());
    auto back = store->db().read_conv_file(file.id);
    if (!back) return call->fail("Conversation not found after creation");
    row = ConversationRow::from(*back);
  }
  call->state().active_conversation_id.with([call, row = std::move(row)](std::optional<std::string>& active) {
    active = row.id;
    call->ok_json(row_json(row));
  });
}

void switch_conversation(const CallPtr& call) {
  auto id = call->text("conversationId");
  if (!id) return call->fail(id.error());
  ConversationFile file;
  {
    auto store = StoreLock::take(call->state());
    if (!store) return call->fail(store.error());
    auto read = store->db().read_conv_file(*id);
    if (!read) return call->fail(read.error());
    file = std::move(read).value();
  }
  std::string turns = turns_json(file.messages);
  call->state().active_conversation_id.with(
      [call, id = std::move(*id), turns = std::move(turns)](std::optional<std::string>& active) mutable {
        active = std::move(id);
        call->ok_json(std::move(turns));
      });
}

void rename_conversation(const CallPtr& call) {
  auto id = call->text("conversationId");
  if (!id) return call->fail(id.error());
  auto title = call->text("title");
  if (!title) return call->fail(title.error());
  auto store = StoreLock::take(call->state());
  if (!store) return call->fail(store.error());
  auto file = store->db().read_conv_file(*id);
  if (!file) return call->fail(file.error());
  file->title = std::move(*title);
  file->updated_at = now_rfc3339();
  if (auto written = store->db().write_conv_file(*file); !written) return call->fail(written.error());
  call->ok_null();
}

void delete_conversation(const CallPtr& call) {
  auto id = call->text("conversationId");
  if (!id) return call->fail(id.error());
  {
    auto store = StoreLock::take(call->state());
    if (!store) return call->fail(store.error());
    if (!is_valid_conversation_id(*id)) {
      return call->fail(fmt::format("Failed to delete conversation {}: invalid conversation id", *id));
    }
    const auto path = store->db().conversation_path(*id);
    struct stat st {};
    // No file (or no way to see it) is not an error: there is nothing to remove.
    if (::stat(path.c_str(), &st) == 0) {
      if (::unlink(path.c_str()) != 0) {
        return call->fail(fmt::format("Failed to delete conversation {}: {}", *id, os_error_text(errno)));
      }
      std::fprintf(stderr, "[store] deleted conversation: %s\n", id->c_str());
    }
  }
  call->state().active_conversation_id.with([call, id = std::move(*id)](std::optional<std::string>& active) {
    if (active && *active == id) active.reset();
    call->ok_null();
  });
}

void save_message(const CallPtr& call) {
  auto id = call->text("conversationId");
  if (!id) return call->fail(id.error());
  auto role = call->text("role");
  if (!role) return call->fail(role.error());
  auto content = call->text("content");
  if (!content) return call->fail(content.error());
  auto images = call->optional_text_list("images");
  if (!images) return call->fail(images.error());
  auto thinking = call->optional_text("thinking");
  if (!thinking) return call->fail(thinking.error());

  auto store = StoreLock::take(call->state());
  if (!store) return call->fail(store.error());
  const std::string client_id = new_uuid_v4();
  auto file = store->db().read_conv_file(*id);
  if (!file) return call->fail(file.error());
  file->updated_at = now_rfc3339();
  MessageRow& m = file->messages.emplace_back();
  m.id = new_uuid_v4();
  m.conversation_id = std::move(*id);
  m.role = std::move(*role);
  m.content = std::move(*content);
  m.origin = "local";
  m.client_id = client_id;
  m.created_at = file->updated_at;
  if (*images) {
    for (std::string& image : **images) m.images.emplace_back(std::move(image));
  }
  m.thinking = std::move(*thinking).value_or(std::string{});
  if (auto written = store->db().write_conv_file(*file); !written) return call->fail(written.error());
  call->ok_null();
}

void get_active_conversation_id(const CallPtr& call) {
  call->state().active_conversation_id.with([call](std::optional<std::string>& active) {
    call->ok(active ? nlohmann::json(*active) : nlohmann::json(nullptr));
  });
}

constexpr CommandEntry kCommands[] = {
    {"get_conversations", get_conversations},
    {"create_conversation", create_conversation},
    {"switch_conversation", switch_conversation},
    {"rename_conversation", rename_conversation},
    {"delete_conversation", delete_conversation},
    {"save_message", save_message},
    {"get_active_conversation_id", get_active_conversation_id},
};

}  // namespace

std::span<const CommandEntry> conversation_commands() { return kCommands; }

}  // namespace zelka
