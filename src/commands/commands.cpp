/*
 * Builds the router's view of the program. Every command family's table is joined into one list.
 * Each entry is wrapped so that a call becomes a Call object handed to its handler, and the
 * Program starts its tasks on the application's pool.
 */
#include "commands/commands.h"

#include "commands/table.h"

namespace zelka {

std::span<const CommandEntry> all_commands() {
  // Built once on first use, since a function-local static is initialised only once; the families
  // are joined in the order conversations, sidecar, setup files, account.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (auto family : {conversation_commands(), sidecar_commands(), setup_file_commands(), account_commands()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return table;
}

std::vector<ipc::Program::Command> program_commands(const AppHandlePtr& app) {
  std::vector<ipc::Program::Command> commands;
  for (const CommandEntry& entry : all_commands()) {
    commands.push_back(
        {std::string(entry.name),
         [app, handler = entry.handler](const std::string& name, nlohmann::json args, ipc::Answerer answer) {
           handler(std::make_shared<Call>(app, name, std::move(args), std::move(answer)));
         }});
  }
  return commands;
}

std::shared_ptr<ipc::Program> make_program(const AppHandlePtr& app, std::vector<ipc::Program::Command> commands) {
  return std::make_shared<ipc::Program>(std::move(commands),
                                        [app](std::function<void()> task, const ipc::Program::NotStarted& not_started) {
                                          app->spawn(std::move(task), not_started);
                                        });
}

std::shared_ptr<ipc::Program> make_program(const AppHandlePtr& app) { return make_program(app, program_commands(app)); }

}  // namespace zelka
