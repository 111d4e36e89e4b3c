#include "gui_fixture.h"

#include "commands/dispatcher.h"
#include "runtime/setup.h"

namespace zelka::testing {

void ShellFixture::SetUp() {
  ASSERT_TRUE(init_gtk()) << "no display: run this test under xvfb-run";
  shell::Builder builder;
  builder.plugin(shell::opener_plugin([this](const std::string& url, std::function<void(Result<void>)> done) {
    {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(url);
    }
    if (url.find("fail") != std::string::npos) {
      done(make_error("no application handles it"));
    } else {
      done(Result<void>());
    }
  }));
  builder.plugin(shell::process_plugin());
  const std::filesystem::path dir = data_ / "com.tarnwick.zelka-desktop";
  core_ = std::make_shared<CoreApp>(CoreAppOptions{
      .api_key = "",
      .event_sink = builder.event_sink(),
      .data_dir_resolver = [dir]() -> Result<std::filesystem::path> { return dir; },
  });
  AppHandlePtr app = core_;
  builder.manage(app);
  builder.invoke_handler([this, app](std::string_view name, nlohmann::json args, CommandReply reply) {
    if (name == "test_hold") {
      std::lock_guard lock(held_mutex_);
      held_.push_back(std::move(reply));
      return true;
    }
    if (name == "test_drop") return true;  // the reply goes away unanswered
    return invoke_command(app, name, std::move(args), std::move(reply));
  });
  builder.setup([app] { return setup_app(app); });
  auto context = shell::build_context(assets());
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  shell_ = std::move(*built);
  auto ready = shell_->ready(nullptr);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(wait_loaded(view()));
}

void ShellFixture::TearDown() {
  shell_.reset();
  pump_pending();
}

std::string ShellFixture::post(const std::string& message) {
  const std::string result =
      run_js(view(), "return await window.webkit.messageHandlers.ipc.postMessage(message);", &message);
  auto parsed = nlohmann::json::parse(result, nullptr, false);
  if (parsed.is_string()) return parsed.get<std::string>();
  return "not an envelope: " + result;
}

std::string ShellFixture::call(const std::string& cmd, const nlohmann::json& args) {
  return post(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
}

nlohmann::json ShellFixture::call_json(const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json::parse(call(cmd, args), nullptr, false);
}

bool ShellFixture::has_held() {
  std::lock_guard lock(held_mutex_);
  return !held_.empty();
}

CommandReply ShellFixture::take_held() {
  std::lock_guard lock(held_mutex_);
  if (held_.empty()) return nullptr;
  CommandReply reply = std::move(held_.front());
  held_.erase(held_.begin());
  return reply;
}

}  // namespace zelka::testing
