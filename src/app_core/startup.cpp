#include "app_core/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "setup/downloads.h"
#include "sidecar/sidecar.h"
#include "util/files.h"
#include "util/os_error.h"

namespace zelka {

namespace {

// Long enough that a file another copy of the program is still writing is
// not taken: a download may wait 300 s for its next bytes.
constexpr std::chrono::minutes kLeftoverAge{10};

// Files that a killed process leaves and nothing will finish: a replacement's
// temporary file (in the conversations directory and beside settings.json)
// and a download's ".part" file (no download runs yet).
void remove_leftovers(const Store& store, const std::filesystem::path& data_dir) {
  remove_stale_files(store.conversations_dir, is_temporary_name, kLeftoverAge);
  remove_stale_files(store.settings_path.parent_path(), is_temporary_name, kLeftoverAge);
  remove_stale_files(
      data_dir, [](std::string_view name) { return name.ends_with(kPartSuffix) && name.size() > kPartSuffix.size(); },
      kLeftoverAge);
}

}  // namespace

Result<void> setup_app(const AppHandlePtr& app) {
  AppState& state = app->state();
  // Without a resolvable data directory the store lives in the working
  // directory; the setup-file commands report the failure themselves.
  auto resolved = app->app_data_dir();
  const std::filesystem::path data_dir = resolved ? *resolved : std::filesystem::path();

  auto opened = Store::open(data_dir);
  if (!opened) return make_error(fmt::format("Failed to initialize local storage: {}", opened.error()));
  if (resolved) remove_leftovers(*opened, data_dir);
  {
    ZELKA_TRY(auto store, state.store.lock());
    *store = std::move(*opened);
  }

  ZELKA_TRY(auto store, state.store.lock());
  const SettingsMap settings = (*store)->load_settings();
  if (auto stored = settings.find(std::string(keys::kApiKey)); stored != settings.end() && !stored->second.empty()) {
    ZELKA_TRY(auto key, state.current_api_key.lock());
    *key = stored->second;
  }

  // The store and the key are in place before the thread exists; it gets its
  // own handle and the directory as resolved above (empty when that failed).
  try {
    std::thread([app, data_dir] { autostart_sidecar(app, data_dir); }).detach();
  } catch (const std::system_error& e) {
    return make_error(
        fmt::format("Failed to start the sidecar auto-start thread: {}", os_error_text(e.code().value())));
  }
  return {};
}

}  // namespace zelka
