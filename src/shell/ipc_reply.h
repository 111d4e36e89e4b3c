#pragma once
// Pairs each IPC call of a page with its answer. The page's reply object stays
// with the book on the main thread; whoever answers, from any thread, holds a
// Responder and the answer travels back through post_to_main.

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "commands/dispatcher.h"

namespace zelka::shell {

// Envelope text when a call's handler goes away without answering.
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

class ReplyBook {
 public:
  ReplyBook() = default;
  ReplyBook(const ReplyBook&) = delete;
  ReplyBook& operator=(const ReplyBook&) = delete;
  ~ReplyBook();

  // Main thread. Keeps a reference on the reply and on the context that makes
  // its value, and returns the call's number.
  std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context);

  // Main thread. Sends the envelope as a JS string and forgets the call; a
  // number that is no longer pending is ignored.
  void answer(std::uint64_t id, const CommandAnswer& answer);

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
};

// Answers one call exactly once; copies share that one answer. Callable from
// any thread. When the last copy goes away unanswered, the page gets an error
// instead of a promise that never settles.
class Responder {
 public:
  Responder(std::shared_ptr<ReplyBook> book, std::uint64_t id);

  void answer(CommandAnswer answer) const;
  void ok_json(std::string json) const { answer(CommandAnswer::value(std::move(json))); }
  void ok_null() const { ok_json("null"); }
  void fail(std::string text) const { answer(CommandAnswer::error(std::move(text))); }

  // The same answer as a reply callback for the program's dispatcher.
  CommandReply command_reply() const;

 private:
  struct State {
    std::shared_ptr<ReplyBook> book;
    std::uint64_t id;
    std::atomic<bool> answered{false};
    State(std::shared_ptr<ReplyBook> b, std::uint64_t i) : book(std::move(b)), id(i) {}
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelka::shell
