// The setup-file commands: whether the two files are in place, and the start
// of a background download of one of them.

#include <optional>
#include <string>

#include "account/remote_service.h"
#include "commands/table.h"
#include "ipc/answer.h"
#include "setup/downloads.h"
#include "setup/setup_files.h"

namespace zelka {

namespace {

void get_setup_status(const CallPtr& call) { call->answer(setup_status(call->app()), setup_status_json); }

void get_model_status(const CallPtr& call) { call->answer(model_status(call->app()), model_status_json); }

void download_setup_file(const CallPtr& call) {
  Args in = call->args();
  std::string file_key = in.text("fileKey");
  std::optional<std::string> filename = in.optional_text("filename");
  if (!in) return call->fail(in.error());
  const DownloadOverrides& overrides = call->app().download_overrides();
  auto choice = choose_setup_file(file_key, filename, overrides.base_url.value_or(download_base_url()));
  if (!choice) return call->fail(choice.error());
  // None keeps the digest pinned at build time.
  DownloadOptions options{.sidecar_sha256 = overrides.sidecar_sha256};

  // Answered at once; whether the key is already downloading is the task's
  // business (it then ends with "Download already in progress").
  std::optional<std::string> not_started;
  call->app().spawn(
      [app = call->app_ptr(), choice = *choice, options = std::move(options)] {
        setup_download_task(app, choice.file_key, choice.file_name, choice.url, options);
      },
      [&](const std::string& reason) { not_started = reason; });
  if (not_started) return call->fail(ipc::not_started_text(*not_started));
  call->ok_json(download_started_json(*choice));
}

constexpr CommandEntry kCommands[] = {
    {"get_setup_status", get_setup_status},
    {"get_model_status", get_model_status},
    {"download_setup_file", download_setup_file},
};

}  // namespace

std::span<const CommandEntry> setup_file_commands() { return kCommands; }

}  // namespace zelka
