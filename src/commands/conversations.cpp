// The conversation commands: list, create, open, rename, delete, append a
// message, and read the active conversation. The store does the file work;
// the active conversation id is kept here.

#include "commands/store_lock.h"
#include "commands/table.h"
#include "store/json_writer.h"
#include "store/turn.h"

namespace zelka {

namespace {

// Keys of the commands' arguments.
constexpr std::string_view kConversationIdArg = "conversationId";
constexpr std::string_view kTitleArg = "title";

void get_conversations(const CallPtr& call) {
  // with_store runs the lambda on the state's store, and its rows or its error become the answer.
  call->answer(with_store(call->state(), [](const Store& store) { return store.list_conversations(); }), rows_json);
}

void create_conversation(const CallPtr& call) {
  Args in = call->args();
  // A missing or null title falls back to kNewChatTitle.
  std::string title = in.optional_text(kTitleArg).value_or(std::string(kNewChatTitle));
  if (!in) return call->fail(in.error());
  // The conversation is created first; only on success does it become active.
  auto row = with_store(call->state(), [&](const Store& store) { return store.create_conversation(std::move(title)); });
  if (!row) return call->fail(row.error());
  // The active id is set and the answer sent inside the same with() call, so the answer goes out
  // only once the new id is in place; call is captured by value and so stays alive.
  call->state().active_conversation_id.with([call, row = std::move(*row)](std::optional<std::string>& active) {
    active = row.id;
    call->ok_json(row_json(row));
  });
}

void switch_conversation(const CallPtr& call) {
  Args in = call->args();
  std::string id = in.text(kConversationIdArg);
  if (!in) return call->fail(in.error());
  // The file is read before the active id changes, so an unknown id fails and leaves the active
  // conversation as it was.
  auto file = with_store(call->state(), [&](const Store& store) { return store.read_conv_file(id); });
  if (!file) return call->fail(file.error());
  call->state().active_conversation_id.with(
      [call, id = std::move(id), turns = turns_json(file->messages)](std::optional<std::string>& active) mutable {
        active = std::move(id);
        call->ok_json(std::move(turns));
      });
}

void rename_conversation(const CallPtr& call) {
  Args in = call->args();
  std::string id = in.text(kConversationIdArg);
  std::string title = in.text(kTitleArg);
  if (!in) return call->fail(in.error());
  // Renaming leaves the active id untouched.
  call->answer(
      with_store(call->state(), [&](const Store& store) { return store.rename_conversation(id, std::move(title)); }));
}

void delete_conversation(const CallPtr& call) {
  Args in = call->args();
  std::string id = in.text(kConversationIdArg);
  if (!in) return call->fail(in.error());
  auto deleted = with_store(call->state(), [&](const Store& store) { return store.delete_conversation(id); });
  if (!deleted) return call->fail(deleted.error());
  // The active id is cleared only when it is the deleted one; deleting any other conversation
  // leaves it alone.
  call->state().active_conversation_id.with([call, id = std::move(id)](std::optional<std::string>& active) {
    if (active && *active == id) active.reset();
    call->ok_null();
  });
}

void save_message(const CallPtr& call) {
  Args in = call->args();
  std::string id = in.text(kConversationIdArg);
  // Every field is read before the single check; role and content are required, while images and
  // thinking default to empty when absent or null.
  NewMessage message{
      .role = in.text("role"),
      .content = in.text("content"),
      .images = in.optional_text_list("images").value_or(std::vector<std::string>{}),
      .thinking = in.optional_text("thinking").value_or(std::string{}),
  };
  if (!in) return call->fail(in.error());
  // The message goes to the conversation id given, which need not be the active one.
  call->answer(
      with_store(call->state(), [&](const Store& store) { return store.append_message(id, std::move(message)); }));
}

void get_active_conversation_id(const CallPtr& call) {
  call->state().active_conversation_id.with([call](std::optional<std::string>& active) {
    // Answers with the id as a JSON string, or null when none is active.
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
