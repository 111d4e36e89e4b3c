#include "runtime/setup.h"

#include <fmt/format.h>

namespace zelka {

Result<void> setup_app(const AppHandlePtr& app) {
  AppState& state = app->state();
  // Without a resolvable data directory the store lives in the working
  // directory; the setup-file commands report the failure themselves.
  auto resolved = app->app_data_dir();
  const std::filesystem::path data_dir = resolved ? *resolved : std::filesystem::path();

  auto opened = Database::open(data_dir);
  if (!opened) return make_error(fmt::format("Failed to initialize local storage: {}", opened.error()));
  {
    auto db = state.database.lock();
    if (!db) return std::move(db).take_error();
    **db = std::move(*opened);
  }

  auto db = state.database.lock();
  if (!db) return std::move(db).take_error();
  const SettingsMap settings = (**db)->load_settings();
  if (auto stored = settings.find(std::string(keys::kApiKey)); stored != settings.end() && !stored->second.empty()) {
    auto key = state.current_api_key.lock();
    if (!key) return std::move(key).take_error();
    **key = stored->second;
  }
  return {};
}

}  // namespace zelka
