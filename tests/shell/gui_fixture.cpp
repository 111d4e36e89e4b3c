#include "gui_fixture.h"

#include "commands/commands.h"
#include "app_core/startup.h"
#include "shell/families/families.h"

namespace zelka::testing {

namespace {

// The real commands, and three of the test's own.
class FixtureCommands final : public ipc::Program {
 public:
  FixtureCommands(std::shared_ptr<ipc::Program> real, std::function<void(ipc::Answerer)> hold,
                  std::shared_future<void> unblocked)
      : real_(std::move(real)), hold_(std::move(hold)), unblocked_(std::move(unblocked)) {}

  bool has_command(std::string_view name) const override {
    return name == "test_hold" || name == "test_drop" || name == "test_block" || real_->has_command(name);
  }
  void run_command(const std::string& name, nlohmann::json args, ipc::Answerer answer) override {
    if (name == "test_hold") return hold_(std::move(answer));
    if (name == "test_drop") return;  // the call goes away unanswered
    if (name == "test_block") {
      unblocked_.wait();
      return answer.ok_null();
    }
    real_->run_command(name, std::move(args), std::move(answer));
  }
  void spawn(std::function<void()> task, const NotStarted& not_started) override {
    real_->spawn(std::move(task), not_started);
  }

 private:
  std::shared_ptr<ipc::Program> real_;
  std::function<void(ipc::Answerer)> hold_;
  std::shared_future<void> unblocked_;
};

}  // namespace

void ShellFixture::SetUp() {
  ASSERT_TRUE(init_gtk()) << "no display: run this test under xvfb-run";
  shell::Builder builder;
  builder.builtins(shell::opener_family([this](const std::string& url, std::function<void(Result<void>)> done) {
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
  const std::filesystem::path dir = data_ / "com.tarnwick.zelka-desktop";
  core_ = std::make_shared<CoreApp>(CoreAppOptions{
      .api_key = "",
      .send_event = builder.event_sender(),
      .data_dir_resolver = [dir]() -> Result<std::filesystem::path> { return dir; },
  });
  AppHandlePtr app = core_;
  builder.commands(std::make_shared<FixtureCommands>(std::make_shared<Commands>(app), [this](ipc::Answerer answer) {
    std::lock_guard lock(held_mutex_);
    held_.push_back(std::move(answer));
  }, unblocked_));
  builder.setup([app] { return setup_app(app); });
  auto embedded = shell::load_embedded_parts(assets());
  ASSERT_TRUE(embedded) << embedded.error();
  auto built = builder.build(std::move(*embedded));
  ASSERT_TRUE(built) << built.error();
  shell_ = std::move(*built);
  auto ready = shell_->ready(nullptr);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(wait_loaded(view()));
}

void ShellFixture::unblock() {
  if (!unblocked_by_test_.exchange(true)) unblock_.set_value();
}

void ShellFixture::TearDown() {
  unblock();  // the workers of blocked calls must end before the program does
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

void ShellFixture::record_events(const std::string& event) {
  ASSERT_EQ(run_js(view(), "window.__got = []; window.__zelkaIpc = { emit(name, payload) {"
                           " window.__got.push([name, payload]); } }; return true;"),
            "true");
  ASSERT_TRUE(call_json("event:listen", {{"event", event}}).contains("ok"));
}

std::string ShellFixture::got_events() {
  return nlohmann::json::parse(run_js(view(), "return JSON.stringify(window.__got);")).get<std::string>();
}

bool ShellFixture::has_held() {
  std::lock_guard lock(held_mutex_);
  return !held_.empty();
}

std::optional<ipc::Answerer> ShellFixture::take_held() {
  std::lock_guard lock(held_mutex_);
  if (held_.empty()) return std::nullopt;
  ipc::Answerer answer = std::move(held_.front());
  held_.erase(held_.begin());
  return answer;
}

}  // namespace zelka::testing
