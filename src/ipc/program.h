#pragma once
// The program's own commands by name, and the workers they run on: the
// router looks a called name up here once and hands the command it found to
// a worker. Filled by the command table (commands/commands.h).

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/answer.h"

namespace zelka::ipc {

// Held by shared pointer: a started call keeps the program it runs in.
class Program : public std::enable_shared_from_this<Program> {
 public:
  // Runs one call of a command on the calling thread, a worker, and answers
  // it, now or later. `name` is the command's own, which argument errors quote.
  using Body = std::function<void(const std::string& name, nlohmann::json args, Answerer answer)>;

  struct Command {
    std::string name;
    Body body;
  };

  // Told, on the caller's thread, that a task could not be started, and why.
  using NotStarted = std::function<void(const std::string& reason)>;
  // Runs `task` on a worker thread, never on the caller's. When no worker can
  // take it, the task does not run and `not_started` is called instead.
  using Spawn = std::function<void(std::function<void()> task, const NotStarted& not_started)>;

  // A name given twice keeps its first command.
  Program(std::vector<Command> commands, Spawn spawn);

  // The command called `name`: the whole name, byte for byte, case-sensitive;
  // null when the program has none.
  const Command* find(std::string_view name) const;

  // Starts one call of `command`, one of this program's, on a worker and
  // returns at once; a call no worker can take is answered with the reason.
  void start(const Command& command, nlohmann::json args, const Answerer& answer);

  // Runs one call of `command` on the calling thread inside the one exception
  // filter of the program's commands: an exception escaping a body becomes
  // its answer.
  static void run(const Command& command, nlohmann::json args, const Answerer& answer);

  void spawn(std::function<void()> task, const NotStarted& not_started) const { spawn_(std::move(task), not_started); }

  // The NotStarted of a call: it is answered with the reason.
  static NotStarted not_started_answer(const Answerer& answer);

 private:
  std::map<std::string, Command, std::less<>> commands_;
  Spawn spawn_;
};

}  // namespace zelka::ipc
