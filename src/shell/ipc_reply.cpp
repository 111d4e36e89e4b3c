#include "shell/ipc_reply.h"

#include <vector>

#include "shell/assets/serving.h"
#include "shell/main_thread.h"

namespace zelka::shell {

namespace {

void send(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
  std::string envelope = answer_envelope(answer);
  // JavaScriptCore refuses text that is not UTF-8 (an error sentence may quote
  // a file name), and a JSON text never holds a raw NUL.
  if (g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr) == FALSE) {
    envelope = assets::utf8_lossy(envelope);
  }
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void release(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

ReplyBook::~ReplyBook() {
  if (pending_.empty()) return;
  // The last owner may be a worker thread; WebKit objects are only touched on
  // the main thread, where the calls still waiting get a final answer.
  std::vector<Pending> left;
  for (auto& [id, p] : pending_) left.push_back(p);
  post_to_main([left = std::move(left)] {
    for (const Pending& p : left) {
      send(p.reply, p.context, CommandAnswer::error("the application is shutting down"));
      release(p.reply, p.context);
    }
  });
}

std::uint64_t ReplyBook::add(WebKitScriptMessageReply* reply, JSCContext* context) {
  const std::uint64_t id = next_id_++;
  pending_.emplace(id, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
  return id;
}

void ReplyBook::answer(std::uint64_t id, const CommandAnswer& answer) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const Pending p = it->second;
  pending_.erase(it);
  send(p.reply, p.context, answer);
  release(p.reply, p.context);
}

Responder::Responder(std::shared_ptr<ReplyBook> book, std::uint64_t id)
    : state_(std::make_shared<State>(std::move(book), id)) {}

void Responder::answer(CommandAnswer answer) const {
  if (state_->answered.exchange(true)) return;
  post_to_main([book = state_->book, id = state_->id, answer = std::move(answer)] { book->answer(id, answer); });
}

CommandReply Responder::command_reply() const {
  return [self = *this](CommandAnswer answer) { self.answer(std::move(answer)); };
}

Responder::State::~State() {
  if (answered.load()) return;
  post_to_main([book = book, id = id] { book->answer(id, CommandAnswer::error(std::string(kNoAnswerText))); });
}

}  // namespace zelka::shell
