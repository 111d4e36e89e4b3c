/*
 * Forwards CoreApp's calls: the options' resolver and event sink are used when set, and spawned
 * tasks go to the pool.
 */
#include "app_core/core_app.h"

#include <cstdlib>

#include "util/paths.h"
#include "util/utf8.h"

namespace zelka {

// state_ may read options_.api_key because options_ is declared, and so initialised, before
// state_.
CoreApp::CoreApp(CoreAppOptions options) : options_(std::move(options)), state_(options_.api_key) {}

Result<std::filesystem::path> CoreApp::app_data_dir() const {
  if (options_.data_dir_resolver) return options_.data_dir_resolver();
  return default_app_data_dir();
}

void CoreApp::send_event(std::string_view event, std::string payload_json) {
  if (options_.send_event) options_.send_event(event, std::move(payload_json));
}

void CoreApp::spawn(std::function<void()> task, const std::function<void(const std::string& reason)>& not_started) {
  pool_.spawn(std::move(task), not_started);
}

std::string api_key_from_environment() {
  const char* value = std::getenv("ZELKA_API_KEY");
  // An unset or non-UTF-8 variable gives the empty text, the same as having no key.
  if (value == nullptr || !utf8::valid(value)) return {};
  return value;
}

}  // namespace zelka
