/*
 * Builds the text a page receives for a call, and gives each call at most one answer. Copies of an
 * Answerer share one State. Its atomic flag lets only the first answer through, and its destructor
 * answers with kNoAnswerText when none came.
 */
#include "ipc/answer.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "store/json_text.h"
#include "util/utf8.h"

namespace zelka::ipc {

std::string not_started_text(const std::string& reason) {
  return fmt::format("the call could not be started: no worker thread could be made for it ({})", reason);
}

std::string envelope(const Answer& answer) {
  std::string out;
  if (answer.ok) {
    // Reserves room for the value plus the wrapper around it.
    out.reserve(answer.json_or_error.size() + 8);
    out.append("{\"ok\":").append(answer.json_or_error).append("}");
  } else {
    out.append("{\"err\":");
    json_text::append_quoted(out, answer.json_or_error);
    out.append("}");
  }
  // The value is appended unchecked, so this also repairs ill-formed bytes inside an ok value, not
  // only in error text.
  if (!utf8::valid(out)) out = utf8::lossy(out);
  return out;
}

struct Answerer::State {
  explicit State(std::function<void(Answer)> d) : deliver(std::move(d)) {}
  ~State() {
    // Runs when the last Answerer copy goes away, so the default answer is delivered on whichever
    // thread drops that copy.
    if (!answered.load()) deliver(Answer::error(std::string(kNoAnswerText)));
  }
  std::function<void(Answer)> deliver;
  std::atomic<bool> answered{false};
};

Answerer::Answerer(std::function<void(Answer)> deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Answerer::answer(Answer answer) const {
  // exchange sets the flag and returns its old value in one atomic step, so when two threads
  // answer at once only one gets past here.
  if (state_->answered.exchange(true)) return;
  // Only the one answer that counts reaches `deliver`; whatever it holds goes
  // with it rather than waiting for the last copy of the call.
  std::function<void(Answer)> deliver = std::move(state_->deliver);
  deliver(std::move(answer));
}

void run_answering_exceptions(std::string_view command, const Answerer& answer,
                              const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    answer.fail(fmt::format("command {} failed: {}", command, e.what()));
  } catch (...) {
    answer.fail(fmt::format("command {} failed", command));
  }
}

}  // namespace zelka::ipc
