/*
 * Builds a complete GTK shell for each GUI test: the real program commands plus three test-only
 * ones, an opener that records URLs, a CoreApp whose data directory lives under the test's
 * directory, and the embedded parts, then waits for the page to load. Tests reach the page through
 * post, call and call_json, which run script posting to the ipc message handler and unwrap the
 * string envelope it answers with. Answers of held calls are queued under a mutex for take_held. A
 * shared future keeps test_block calls waiting until unblock, which TearDown calls before
 * destroying the shell.
 */
#include "gui_fixture.h"

#include "app_core/startup.h"
#include "commands/commands.h"
#include "shell/families/families.h"

namespace zelka::testing {

namespace {

// The real commands, and three of the test's own.
std::vector<ipc::Program::Command> fixture_commands(const AppHandlePtr& app, std::function<void(ipc::Answerer)> hold,
                                                    std::shared_future<void> unblocked) {
  std::vector<ipc::Program::Command> commands = program_commands(app);
  // test_hold passes its Answerer to the fixture, leaving the call pending until a test takes and
  // answers it.
  commands.push_back(
      {"test_hold", [hold](const std::string&, nlohmann::json, ipc::Answerer answer) { hold(std::move(answer)); }});
  // The call goes away unanswered.
  commands.push_back({"test_drop", [](const std::string&, nlohmann::json, ipc::Answerer) {}});
  // test_block waits on the shared future, stalling the calling thread until the fixture unblocks,
  // and only then answers ok with null.
  commands.push_back({"test_block", [unblocked](const std::string&, nlohmann::json, ipc::Answerer answer) {
                        unblocked.wait();
                        answer.ok_null();
                      }});
  return commands;
}

}  // namespace

void ShellFixture::SetUp() {
  ASSERT_TRUE(init_gtk()) << "no display: run this test under xvfb-run";
  shell::Builder builder;
  // The opener records every URL under a mutex and reports an error for any URL containing "fail",
  // success otherwise.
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
  // Events sent by the core go through the builder's event sender, and the data directory resolver
  // always returns the fixed directory under the test data path.
  core_ = std::make_shared<CoreApp>(CoreAppOptions{
      .api_key = "",
      .send_event = builder.event_sender(),
      .data_dir_resolver = [dir]() -> Result<std::filesystem::path> { return dir; },
  });
  AppHandlePtr app = core_;
  builder.commands(make_program(app, fixture_commands(
                                         app,
                                         [this](ipc::Answerer answer) {
                                           std::lock_guard lock(held_mutex_);
                                           held_.push_back(std::move(answer));
                                         },
                                         unblocked_)));
  // Setup runs setup_app on the same app handle the commands use.
  builder.setup([app] { return setup_app(app); });
  auto embedded = shell::load_embedded_parts(assets());
  ASSERT_TRUE(embedded) << embedded.error();
  auto built = builder.build(std::move(*embedded));
  ASSERT_TRUE(built) << built.error();
  shell_ = std::move(*built);
  // The shell must be ready before the page load is awaited and before any test runs script in the
  // view.
  auto ready = shell_->ready(nullptr);
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(wait_loaded(view()));
}

void ShellFixture::unblock() {
  // exchange lets only the first caller set the value, so a test calling unblock and TearDown
  // calling it again sets it once.
  if (!unblocked_by_test_.exchange(true)) unblock_.set_value();
}

void ShellFixture::TearDown() {
  unblock();  // the workers of blocked calls must end before the program does
  // Destroying the shell and then pumping pending main-loop work lets queued callbacks finish
  // before the next test builds a new shell.
  shell_.reset();
  pump_pending();
}

std::string ShellFixture::post(const std::string& message) {
  // The message is handed to the script as an argument rather than pasted into its text, and the
  // handler's answer is awaited.
  const std::string result =
      run_js(view(), "return await window.webkit.messageHandlers.ipc.postMessage(message);", &message);
  // Parsing does not throw, and any result that is not a JSON string comes back prefixed "not an
  // envelope: " with the raw text, so assertions show what arrived.
  auto parsed = nlohmann::json::parse(result, nullptr, false);
  if (parsed.is_string()) return parsed.get<std::string>();
  return "not an envelope: " + result;
}

std::string ShellFixture::call(const std::string& cmd, const nlohmann::json& args) {
  return post(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
}

nlohmann::json ShellFixture::call_json(const std::string& cmd, const nlohmann::json& args) {
  // Malformed text becomes a discarded json value instead of an exception.
  return nlohmann::json::parse(call(cmd, args), nullptr, false);
}

void ShellFixture::record_events(const std::string& event) {
  // Installs the same recording hook as the Events fixture, then subscribes to the given event.
  ASSERT_EQ(run_js(view(),
                   "window.__got = []; window.__zelkaIpc = { emit(name, payload) {"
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

// Answers are handed out oldest first, and nullopt is returned when nothing is held.
std::optional<ipc::Answerer> ShellFixture::take_held() {
  std::lock_guard lock(held_mutex_);
  if (held_.empty()) return std::nullopt;
  ipc::Answerer answer = std::move(held_.front());
  held_.erase(held_.begin());
  return answer;
}

}  // namespace zelka::testing
