#include "app_core/run_event.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "sidecar/process.h"

namespace zelka {

namespace {

constexpr const char* kKillProgram = "kill";
constexpr const char* kKillSignal = "-9";

}  // namespace

void handle_run_event(AppHandle& app, RunEvent event) {
  if (event != RunEvent::kExit) return;

  // Held to the end, so no start can slip a new child in while we kill.
  auto locked = app.state().sidecar_process.lock();
  if (!locked) return;
  std::optional<ChildProcess>& held = **locked;
  if (!held) return;
  const ChildProcess child = *held;

  app.sidecar_options().write_log(fmt::format("[zelka-desktop] Killing sidecar (PID {})", child.id()));
  // A handle only ever holds the id of a process we spawned. Anything else
  // would turn "-<pid>" into a signal for every process we may signal.
  if (child.pid > 1) {
    const std::string pid = fmt::format("{}", child.id());
    // The server shares our process group unless it made one of its own; in
    // that case the first run also takes down what it started there. The
    // outcome of either run changes nothing, so it is not looked at.
    // "--" is not optional: procps-ng's kill reads "-9 -12345" as "-9 -1"
    // plus rubbish and signals every process the user owns. After "--" the
    // operand can only be a process group.
    const std::array<std::string, 3> group_args{kKillSignal, "--", "-" + pid};
    const std::array<std::string, 2> process_args{kKillSignal, pid};
    (void)run_to_completion(kKillProgram, group_args);
    (void)run_to_completion(kKillProgram, process_args);
  }
  // Let go without waiting: the application never collects the server's exit.
  held.reset();
}

}  // namespace zelka
