/*
 * Keeps the program's commands in a map by name and starts each call on a worker through the Spawn
 * given at construction. run wraps a body so that exceptions become answers. not_started_answer
 * turns a failed spawn into an error answer.
 */
#include "ipc/program.h"

namespace zelka::ipc {

Program::Program(std::vector<Command> commands, Spawn spawn) : spawn_(std::move(spawn)) {
  for (Command& command : commands) {
    // The name is copied before the command is moved, because both come from the same object.
    // emplace keeps the first command of a duplicated name.
    std::string name = command.name;
    commands_.emplace(std::move(name), std::move(command));
  }
}

const Program::Command* Program::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

void Program::start(const Command& command, nlohmann::json args, const Answerer& answer) {
  // The task holds the program, and so the command it points at.
  spawn([self = shared_from_this(), &command, args = std::move(args),
         answer]() mutable { run(command, std::move(args), answer); },
        not_started_answer(answer));
}

void Program::run(const Command& command, nlohmann::json args, const Answerer& answer) {
  // The command's own name is what the body receives and what the exception filter quotes.
  run_answering_exceptions(command.name, answer, [&] { command.body(command.name, std::move(args), answer); });
}

Program::NotStarted Program::not_started_answer(const Answerer& answer) {
  return [answer](const std::string& reason) { answer.fail(not_started_text(reason)); };
}

}  // namespace zelka::ipc
