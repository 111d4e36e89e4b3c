#pragma once
// A real shell in this process: the fixture pages in a real WebKit view, the
// program's real commands and store over a temporary data directory.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/core_app.h"
#include "gui_support.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "support/temp_dir.h"

extern "C" {
GResource* zelka_test_assets_get_resource(void);
void zelka_test_assets_register_resource(void);
}

namespace zelka::testing {

inline assets::AssetStore fixture_store() {
  static const bool registered = (zelka_test_assets_register_resource(), true);
  (void)registered;
  return assets::AssetStore(glib::adopt_resource(g_resource_ref(zelka_test_assets_get_resource())), "/zelka/test/");
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the window serves: the fixture pages, unless a test needs the real interface.
  virtual assets::AssetStore assets() const { return fixture_store(); }

  // Posts one message text from the page and returns the envelope it gets.
  std::string post(const std::string& message);
  // Calls a command with JSON arguments and returns the envelope.
  std::string call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json call_json(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // From now on the page records the events it is sent, and listens to `event`.
  void record_events(const std::string& event);
  // What the page recorded: a JSON array of [name, payload] pairs.
  std::string got_events();

  // Test-only program commands: "test_hold" keeps its call for the test to
  // answer; "test_drop" lets it go unanswered. Others are the real commands.
  std::optional<ipc::Answerer> take_held();
  bool has_held();
  // "test_block" keeps its worker until unblock().
  void unblock();

  WebKitWebView* view() const { return shell_->window("main")->web_view(); }
  GtkWindow* window() const { return shell_->window("main")->gtk_window(); }

  TempDir data_;
  std::shared_ptr<CoreApp> core_;
  std::shared_ptr<shell::Shell> shell_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;  // what the URL opener was asked to open
  std::mutex held_mutex_;
  std::vector<ipc::Answerer> held_;
  std::promise<void> unblock_;
  std::shared_future<void> unblocked_ = unblock_.get_future().share();
  std::atomic<bool> unblocked_by_test_{false};
};

}  // namespace zelka::testing
