#pragma once
// The program's own commands as the IPC router runs them: the one entry from
// the router into the program's code.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ipc/program.h"
#include "app_state/app_handle.h"

namespace zelka {

class Commands final : public ipc::Program {
 public:
  explicit Commands(AppHandlePtr app) : app_(std::move(app)) {}

  bool has_command(std::string_view name) const override;
  // Reads the arguments, runs the body and answers. An exception escaping a
  // body poisons any lock it held on the way out (Program::run answers it).
  void run_command(const std::string& name, nlohmann::json args, ipc::Answerer answer) override;
  // On the application's task pool.
  void spawn(std::function<void()> task, const NotStarted& not_started) override;

 private:
  AppHandlePtr app_;
};

}  // namespace zelka
