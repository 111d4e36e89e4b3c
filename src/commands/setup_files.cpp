// The setup-file commands: whether the two files are in place, and the start
// of a background download of one of them.

#include <string>

#include "commands/table.h"
#include "runtime/downloads.h"
#include "runtime/setup_files.h"
#include "util/remote_service.h"

namespace zelka {

namespace {

void get_setup_status(const CallPtr& call) {
  auto status = setup_status(call->app());
  if (!status) return call->fail(status.error());
  call->ok(*status);
}

void get_model_status(const CallPtr& call) {
  auto status = model_status(call->app());
  if (!status) return call->fail(status.error());
  call->ok(*status);
}

void download_setup_file(const CallPtr& call) {
  auto file_key = call->text("fileKey");
  if (!file_key) return call->fail(file_key.error());
  auto filename = call->optional_text("filename");
  if (!filename) return call->fail(filename.error());
  const DownloadOverrides& overrides = call->app().download_overrides();
  auto choice = choose_setup_file(*file_key, *filename, overrides.base_url.value_or(download_base_url()));
  if (!choice) return call->fail(choice.error());
  // None keeps the digest pinned at build time.
  DownloadOptions options{.sidecar_sha256 = overrides.sidecar_sha256};

  // Answered at once; whether the key is already downloading is the task's
  // business (it then ends with "Download already in progress").
  call->app().spawn([app = call->app_ptr(), choice = *choice, options = std::move(options)] {
    setup_download_task(app, choice.file_key, choice.file_name, choice.url, options);
  });
  nlohmann::json answer = nlohmann::json::object();
  answer[setup_keys::kFileKey] = choice->file_key;
  answer[setup_keys::kFilename] = choice->file_name;
  answer[setup_keys::kStarted] = true;
  call->ok(answer);
}

constexpr CommandEntry kCommands[] = {
    {"get_setup_status", get_setup_status},
    {"get_model_status", get_model_status},
    {"download_setup_file", download_setup_file},
};

}  // namespace

std::span<const CommandEntry> setup_file_commands() { return kCommands; }

}  // namespace zelka
