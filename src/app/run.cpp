#include "app/run.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app_core/core_app.h"
#include "app_core/run_event.h"
#include "app_core/startup.h"
#include "commands/commands.h"
#include "shell/shell.h"
#include "util/memory.h"

namespace zelka {

namespace {

// Exit status when the embedded parts cannot be loaded.
constexpr int kEmbeddedPartsFailureStatus = 101;
// Stack of the thread that loads the embedded parts: decoding the icon and reading
// the bundle want more than a small default stack guarantees.
constexpr std::size_t kEmbeddedPartsStackBytes = 8u * 1024u * 1024u;

struct EmbeddedPartsJob {
  std::optional<Result<shell::EmbeddedParts>> result;
};

void* load_embedded_parts_job(void* data) {
  auto* job = static_cast<EmbeddedPartsJob*>(data);
  job->result.emplace(shell::load_embedded_parts(assets::AssetStore::embedded()));
  return nullptr;
}

// Loads the embedded parts on a thread of its own with an 8 MiB stack and waits for it.
Result<shell::EmbeddedParts> load_embedded_parts_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kEmbeddedPartsStackBytes);
  EmbeddedPartsJob job;
  pthread_t thread{};
  const int created = pthread_create(&thread, &attr, load_embedded_parts_job, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    return make_error(
        fmt::format("failed to start the thread that builds the application context: {}", std::strerror(created)));
  }
  pthread_join(thread, nullptr);
  if (!job.result) return make_error("the application context was not built");
  return std::move(*job.result);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void run() {
  tune_allocator_for_documents();
  // 1. The builder, with every family of the shell's built-ins.
  shell::Builder builder;
  // 2. The key from the environment; the only place it is read.
  std::string api_key = api_key_from_environment();
  // 3. The one application state, whose events go to the shell's pages.
  auto app = std::make_shared<CoreApp>(CoreAppOptions{
      .api_key = std::move(api_key),
      .send_event = builder.event_sender(),
      .data_dir_resolver = {},
      .sidecar = {},
      .remote_service = {},
      // The shipped program downloads from the built-in service only.
      .downloads = {},
  });
  AppHandlePtr handle = app;
  // 4. The commands and the setup step.
  builder.commands(make_program(handle));
  builder.setup([handle] { return setup_app(handle); });
  // 5. The embedded parts, on a thread of its own.
  auto embedded = load_embedded_parts_on_own_thread();
  if (!embedded) {
    std::fprintf(stderr, "%s\n", one_line(embedded.error()).c_str());
    std::exit(kEmbeddedPartsFailureStatus);
  }
  // 6. The application.
  auto built = builder.build(std::move(*embedded));
  if (!built) {
    std::fprintf(stderr, "[zelka-desktop] failed to build the application: %s\n", built.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  // 7. The event loop, with the run-event handler, for the rest of the process.
  std::shared_ptr<shell::Shell> app_shell = std::move(*built);
  const int status = app_shell->run([&] { handle_run_event(*handle, RunEvent::kReady); },
                                    [&] { handle_run_event(*handle, RunEvent::kExit); });
  std::fflush(stdout);
  std::fflush(stderr);
  // The state is not torn down: tasks still running keep using it until the
  // process is gone.
  std::exit(status);
}

}  // namespace zelka
