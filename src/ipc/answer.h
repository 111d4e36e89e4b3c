#pragma once
// The answer to one call and the one way to give it. Every call is answered
// exactly once: with its value, with its error text, or, when whoever holds
// it lets it go unanswered, with kNoAnswerText.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelka::ipc {

// The outcome of one call: the value as JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string json_or_error;

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
};

// {"ok":<value>} or {"err":"<text>"}: what the page receives for a call, in
// either host. Always valid UTF-8 (JavaScriptCore takes nothing else, and an
// error may quote a file name): ill-formed bytes become U+FFFD.
std::string envelope(const Answer& answer);

// The error of a call that was let go unanswered.
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

// The answer for a call that no worker thread could be started for.
std::string not_started_text(const std::string& reason);

// Answers one call. Copies share the call; only the first answer counts, and
// when the last copy goes away unanswered the call gets kNoAnswerText, so the
// page never waits for a promise that cannot settle. Callable from any thread;
// `deliver` runs on the thread that answers.
class Answerer {
 public:
  explicit Answerer(std::function<void(Answer)> deliver);

  void answer(Answer answer) const;
  void ok_json(std::string json) const { answer(Answer::value(std::move(json))); }
  void ok_null() const { ok_json("null"); }
  void fail(std::string text) const { answer(Answer::error(std::move(text))); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs the body of one call of `command`. An exception escaping it becomes
// the call's error answer, so an exception never leaves a call unanswered.
void run_answering_exceptions(std::string_view command, const Answerer& answer,
                              const std::function<void()>& body) noexcept;

}  // namespace zelka::ipc
