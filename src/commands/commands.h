#pragma once
// The program's own commands as the IPC router runs them: the one entry from
// the router into the program's code.

#include <memory>
#include <vector>

#include "app_state/app_handle.h"
#include "ipc/program.h"

namespace zelka {

// Every command of the program over `app`, by name. Each reads its arguments,
// runs its body and answers; an exception escaping a body poisons any lock it
// held on the way out (Program::run answers it).
std::vector<ipc::Program::Command> program_commands(const AppHandlePtr& app);

// The program as the router runs it: `commands` on the application's task pool.
std::shared_ptr<ipc::Program> make_program(const AppHandlePtr& app, std::vector<ipc::Program::Command> commands);
// The same with the program's own commands.
std::shared_ptr<ipc::Program> make_program(const AppHandlePtr& app);

}  // namespace zelka
