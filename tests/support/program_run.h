#pragma once
// One run of a built program as a child process, with its own home and XDG
// directories under a temporary folder; its stderr goes to a file the test
// reads while it runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace zelka::testing {

class ProgramRun {
 public:
  explicit ProgramRun(std::filesystem::path program);
  ~ProgramRun();  // kills the program with SIGKILL when it still runs
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Starts the program; the directories may be prepared before. It keeps
  // only DISPLAY, XAUTHORITY and PATH of the test's environment.
  bool start();

  pid_t pid() const { return pid_; }
  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path data_dir() const { return dir_ / "data" / "com.tarnwick.zelka-desktop"; }
  std::filesystem::path stderr_path() const { return dir_ / "stderr.txt"; }

  // Both setup files in the data directory, as a returning user has them:
  // `runtime` copied in as the model server's executable, and a model file.
  void install_setup_files(const std::filesystem::path& runtime) const;
  std::string stderr_text() const;

  // False once the program has ended (its status is then kept).
  bool running();
  // The exit status, waiting at most `limit` (a safety net against a hang).
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  std::filesystem::path program_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zelka::testing
