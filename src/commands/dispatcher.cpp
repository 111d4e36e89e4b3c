/*
 * Runs one program command by name for the IPC bridge and wraps its settled answer in the JSON
 * envelope the hosts send back. invoke_command looks the handler up in the joined command table
 * and builds a Call around the reply. It then spawns one task that runs the handler and turns any
 * escaping exception into a failure answer.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "commands/table.h"
#include "db/json_text.h"

namespace zelka {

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

bool invoke_command(const AppHandlePtr& app, std::string_view name, nlohmann::json args, CommandReply reply) {
  CommandHandler handler = nullptr;
  // Linear search in table order; the first entry with that name wins.
  for (const CommandEntry& entry : all_commands()) {
    if (entry.name == name) {
      handler = entry.handler;
      break;
    }
  }
  // An unknown name returns before anything is spawned, so reply is never called.
  if (handler == nullptr) return false;

  auto call = std::make_shared<Call>(app, std::string(name), std::move(args), std::move(reply));
  app->spawn([call, handler] {
    // Every call settles: an exception escaping a body becomes its answer (and
    // poisons any lock it was holding on the way out).
    try {
      handler(call);
    } catch (const std::exception& e) {
      // If the handler had already answered before throwing, this fail does not count, since only
      // the first answer does.
      call->fail(fmt::format("command {} failed: {}", call->name(), e.what()));
    } catch (...) {
      call->fail(fmt::format("command {} failed", call->name()));
    }
  });
  return true;
}

std::string answer_envelope(const CommandAnswer& answer) {
  std::string out;
  if (answer.ok) {
    // The value is already JSON text and is spliced in as it is, so true gives {"ok":true}; the 8
    // extra bytes cover the 7 of the wrapper.
    out.reserve(answer.json_or_error.size() + 8);
    out.append("{\"ok\":").append(answer.json_or_error).append("}");
  } else {
    out.append("{\"err\":");
    // The error text is quoted and escaped, so any quotes or newlines in it stay inside the JSON
    // string.
    json_text::append_quoted(out, answer.json_or_error);
    out.append("}");
  }
  return out;
}

}  // namespace zelka
