// standin-sidecar: stands in for the local model server during development
// and tests. The application starts it with no arguments and ends it with
// signal 9; SIGTERM and SIGINT end it cleanly as well.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/stop_signals.h"
#include "options.h"
#include "server.h"

namespace {

using zelka::standin::Options;
using zelka::standin::StandinServer;

// The model file is looked for beside the executable, wherever it was
// started from, just as the real server finds it in its own directory.
std::filesystem::path model_path_beside_executable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / zelka::standin::kModelFileName;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<std::string_view> delay_env;
  if (const char* value = std::getenv(std::string(zelka::standin::kDelayEnvVar).c_str())) {
    delay_env = value;
  }

  auto options = zelka::standin::parse_options(args, delay_env);
  if (!options) {
    fmt::print(stderr, "standin-sidecar: {}\n{}", options.error(), zelka::standin::usage_text());
    return 2;
  }
  if (options->show_help) {
    fmt::print("{}", zelka::standin::usage_text());
    return 0;
  }

  const std::filesystem::path model_path = model_path_beside_executable();
  if (model_path.empty()) {
    fmt::print(stderr, "standin-sidecar: cannot find its own executable through /proc/self/exe\n");
    return 1;
  }

  std::optional<std::string> fixed_answer;
  if (options->answer_file) {
    std::ifstream file(*options->answer_file, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) {
      fmt::print(stderr, "standin-sidecar: cannot read the answer file {}\n", *options->answer_file);
      return 1;
    }
    fixed_answer = std::move(text).str();
  }

  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t stop_signals = zelka::block_stop_signals({SIGTERM, SIGINT});

  StandinServer server(*options, model_path, std::move(fixed_answer));
  if (!server.bind()) {
    fmt::print(stderr, "standin-sidecar: cannot listen on {}:{} (is the port in use?)\n", zelka::standin::kListenHost,
               options->port);
    return 1;
  }
  fmt::print(stderr, "[standin-sidecar] Listening on http://{}:{} (model file {}: {})\n", zelka::standin::kListenHost,
             options->port, model_path.string(), std::filesystem::exists(model_path) ? "present" : "missing");

  std::atomic<bool> signal_taken{false};
  std::thread signal_thread([&server, &signal_taken, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    signal_taken = true;
    server.stop();
  });

  const bool asked_to_stop = server.serve();
  // Should the server end on its own, the signal thread still waits; hand it
  // the signal it waits for so that it can be joined.
  if (!signal_taken) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  if (!asked_to_stop) {
    fmt::print(stderr, "standin-sidecar: the server stopped unexpectedly\n");
    return 1;
  }
  fmt::print(stderr, "[standin-sidecar] Stopped\n");
  return 0;
}
