#include "commands/commands.h"

#include <vector>

#include "commands/table.h"
#include "ipc/message.h"

namespace zelka {

namespace {

CommandHandler find_handler(std::string_view name) {
  for (const CommandEntry& entry : all_commands()) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}

}  // namespace

std::span<const CommandEntry> all_commands() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (auto family : {conversation_commands(), sidecar_commands(), setup_file_commands(), account_commands()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return table;
}

bool Commands::has_command(std::string_view name) const { return find_handler(name) != nullptr; }

void Commands::run_command(const std::string& name, nlohmann::json args, ipc::Answerer answer) {
  const CommandHandler handler = find_handler(name);
  if (handler == nullptr) return answer.fail(ipc::unknown_command_text(name));
  handler(std::make_shared<Call>(app_, name, std::move(args), std::move(answer)));
}

void Commands::spawn(std::function<void()> task, const NotStarted& not_started) {
  app_->spawn(std::move(task), not_started);
}

}  // namespace zelka
