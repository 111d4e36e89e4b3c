#pragma once
// What the router needs of the program: its own commands, and worker threads
// to run them on. Implemented by the command table (commands/commands.h).

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ipc/answer.h"

namespace zelka::ipc {

// Held by shared pointer: a started call keeps the program it runs in.
class Program : public std::enable_shared_from_this<Program> {
 public:
  virtual ~Program() = default;

  // Whether `name` is one of the program's commands: the whole name, byte for
  // byte, case-sensitive.
  virtual bool has_command(std::string_view name) const = 0;

  // Runs one call of the command `name` on the calling thread, a worker, and
  // answers it, now or later. Callers go through run().
  virtual void run_command(const std::string& name, nlohmann::json args, Answerer answer) = 0;

  // Told, on the caller's thread, that a task could not be started, and why.
  using NotStarted = std::function<void(const std::string& reason)>;

  // Runs `task` on a worker thread, never on the caller's. When no worker can
  // take it, the task does not run and `not_started` is called instead.
  virtual void spawn(std::function<void()> task, const NotStarted& not_started) = 0;

  // run_command inside the one exception filter of the program's commands:
  // an exception escaping a body becomes its answer.
  void run(const std::string& name, nlohmann::json args, const Answerer& answer) {
    run_answering_exceptions(name, answer, [&] { run_command(name, std::move(args), answer); });
  }

  // Starts one call on a worker and returns at once. False when `name` is
  // none of the program's commands; the caller then answers the call itself.
  bool start(std::string name, nlohmann::json args, const Answerer& answer) {
    if (!has_command(name)) return false;
    spawn([self = shared_from_this(), name = std::move(name), args = std::move(args), answer]() mutable {
      self->run(name, std::move(args), answer);
    }, not_started_answer(answer));
    return true;
  }

  // The NotStarted of a call: it is answered with the reason.
  static NotStarted not_started_answer(const Answerer& answer) {
    return [answer](const std::string& reason) { answer.fail(not_started_text(reason)); };
  }
};

}  // namespace zelka::ipc
