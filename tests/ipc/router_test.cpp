// The IPC router without any host of the real ones: a recording host and a
// small program stand in, so every rule of the protocol is seen on its own.

#include "ipc/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app_core/task_pool.h"
#include "ipc/builtin_args.h"

namespace zelka::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Commands: "echo" answers its arguments, "throw" throws, "drop" lets its call
// go, "hold" keeps it for the test, "block" keeps its worker until `release`.
// They run on a pool of the test's own, which counts the tasks it is given.
class TestCommands {
 public:
  // The pool is handed `start_thread` to make its worker threads. RouterWithoutThreads passes one
  // that always throws, so that no worker can ever be made.
  explicit TestCommands(TaskPool::ThreadStarter start_thread = {})
      : pool(std::chrono::seconds(30), TaskPool::kDefaultMaxWorkers, std::move(start_thread)) {
    std::vector<Program::Command> commands;
    // All five names share one handler that forwards to `run`. The name the router passes back as
    // `called` decides what happens. The lambdas capture `this`, so this object must outlive every
    // call the router makes; the fixture keeps it in a shared_ptr for that reason.
    for (const char* name : {"echo", "throw", "drop", "hold", "block"}) {
      commands.push_back({name, [this](const std::string& called, json args, Answerer answer) {
                            run(called, std::move(args), std::move(answer));
                          }});
    }
    // Each task the router hands off first bumps `spawns` and then goes to the test's pool. This
    // lets ACommandRunsOnAWorkerAfterOneHop count how many hops a call took. `not_started` is
    // passed through to the pool unchanged.
    table = std::make_shared<Program>(std::move(commands),
                                      [this](std::function<void()> task, const Program::NotStarted& not_started) {
                                        ++spawns;
                                        pool.spawn(std::move(task), not_started);
                                      });
  }

  // The thread is recorded before the name is looked at, so every command leaves an entry, even
  // "throw" and "drop". The entry is taken under the mutex because workers run commands at the
  // same time.
  void run(const std::string& name, json args, Answerer answer) {
    {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
    }
    // `dump` writes object keys in sorted order. For example, args {"b":1,"a":[true]} come back as
    // {"a":[true],"b":1}. A call with no "args" reaches here as an empty object, so the answer is
    // {"ok":{}}.
    if (name == "echo") return answer.ok_json(args.dump());
    // The exception leaves `run`. The router turns it into "command throw failed: boom".
    if (name == "throw") throw std::runtime_error("boom");
    // Every blocked worker waits on the same shared future. A single `release.set_value()` frees
    // them all at once.
    if (name == "block") {
      released.wait();
      return answer.ok_null();
    }
    // "hold" keeps a copy of the answerer, so the call stays open for the test. "drop" falls off
    // the end instead: its last copy is let go unanswered, and the page gets "the command ended
    // without an answer".
    if (name == "hold") {
      std::lock_guard lock(mutex);
      held.push_back(answer);
    }
  }

  // Atomic because the spawner lambda can be called from more than one thread.
  std::atomic<int> spawns{0};
  std::mutex mutex;
  // Guarded by `mutex`, like `held`.
  std::vector<std::thread::id> ran_on;
  std::vector<Answerer> held;
  std::promise<void> release;
  // Initialised from `release`, so it must be declared after it. Members are constructed in
  // declaration order.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<Program> table;
  TaskPool pool;  // last: it goes first, waiting for the tasks that use the rest
};

// One event as the host received it. The defaulted `==` lets whole vectors be compared in
// EXPECT_EQ.
struct Delivered {
  std::string page;
  std::string event;
  std::string payload;

  bool operator==(const Delivered&) const = default;
};

// GoogleTest finds this by name and uses it to print a Delivered in failure messages.
void PrintTo(const Delivered& d, std::ostream* out) { *out << d.page << " " << d.event << " " << d.payload; }

// Answers "window:title" itself and nothing else; records every event.
class TestHost final : public Host {
 public:
  void run_builtin(BuiltinCall call) override {
    // The answer is a JSON string naming the calling page. For page "main" it is "title of main".
    if (call.name == "window:title") return call.answer.ok_json("\"title of " + call.page + "\"");
    // Every other built-in that gets past the permission set fails here. For example, menu:new
    // gives "command menu:new is not supported by this application".
    call.answer.fail(unsupported_text(call.name));
  }
  // Events can arrive from worker threads, so the list is only touched under the mutex.
  void deliver(PageEvent event) override {
    std::lock_guard lock(mutex);
    delivered.push_back({std::move(event.page), std::move(event.event), std::move(event.payload_json)});
  }
  std::vector<Delivered> events() {
    std::lock_guard lock(mutex);
    return delivered;
  }
  // The events so far, which are then forgotten.
  std::vector<Delivered> take() {
    std::lock_guard lock(mutex);
    // Swapping in an empty vector gives each step of a test only the events its own action caused.
    return std::exchange(delivered, {});
  }

  std::mutex mutex;
  std::vector<Delivered> delivered;
};

PermissionSet test_permissions() {
  // Only the labels "main" and "side" from a local origin get these grants. window:close and
  // tray:* are not in any family, so they are refused. menu:new and process:spawn are granted, but
  // this host does not carry them out.
  auto set = PermissionSet::parse(R"({"windows":["main","side"],"local":true,"families":[
      {"family":"events","commands":["event:listen","event:unlisten","event:emit","event:emit_to"]},
      {"family":"windows","commands":["window:title"]},
      {"family":"menus","commands":["menu:new"]},
      {"family":"process","commands":["process:spawn"]}]})");
  // A bad permission text throws, so the fixture fails as soon as it is constructed instead of
  // running with no grants.
  if (!set) throw std::runtime_error(set.error());
  return std::move(*set);
}

// Subscribes `page` to `event`; the router answers that on the calling thread.
void listen(Router& router, const std::string& page, const std::string& event) {
  std::string got;
  const std::string message = json{{"cmd", "event:listen"}, {"args", {{"event", event}}}}.dump();
  // No owner is passed, and `got` is captured by reference. Both are only sound because, as the
  // comment above says, the answer comes before `receive` returns.
  router.receive({page, PageOrigin::Local}, message, nullptr, [&got](std::string e, const std::string&) { got = e; });
  EXPECT_TRUE(got.starts_with(R"({"ok":)")) << page << " " << event << ": " << got;
}

class RouterTest : public ::testing::Test {
 protected:
  // Sends one message from `page` and waits for its one envelope.
  std::string send(const std::string& text, const Page& page = {"main", PageOrigin::Local}) {
    // The counter and the promise live on the heap. The callback may fire on a worker after this
    // function has returned on a timeout, and these must still exist then.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::promise<std::string>>();
    auto envelope = answered->get_future();
    // The router gets a view of the text plus a shared owner of it. A worker that reads a long
    // message later still has the bytes after `send` has returned.
    auto owner = std::make_shared<const std::string>(text);
    router->receive(page, *owner, owner, [answers, answered](std::string e, const std::string&) {
      // Only the first answer fulfils the promise, since a second `set_value` would throw. Extra
      // answers only raise the count that is checked below.
      if (answers->fetch_add(1) == 0) answered->set_value(std::move(e));
    });
    // A call that never answers fails the comparison with this text instead of hanging the test.
    if (envelope.wait_for(60s) != std::future_status::ready) return "no answer";
    EXPECT_EQ(answers->load(), 1) << text;
    return envelope.get();
  }

  // Declared before `router`, which is built from `program->table` and `host`.
  std::shared_ptr<TestCommands> program = std::make_shared<TestCommands>();
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::shared_ptr<Router> router = std::make_shared<Router>(host, program->table, test_permissions());
};

TEST_F(RouterTest, AnswersEveryMessageOnce) {
  // The lookups below are the same for short and long messages. A wrong name such as "echo " is
  // still refused after the message has been read on a worker.
  const std::string pad(100 * 1024, 'p');  // long enough to be read on a worker
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"echo","args":{"b":1,"a":[true]}})", R"({"ok":{"a":[true],"b":1}})"},
      {R"({"cmd":"echo"})", R"({"ok":{}})"},
      {R"({"cmd":"echo","args":{"pad":")" + pad + R"("}})", R"({"ok":{"pad":")" + pad + R"("}})"},
      {R"({"cmd":"throw"})", R"({"err":"command throw failed: boom"})"},
      {R"({"cmd":"drop"})", R"({"err":"the command ended without an answer"})"},
      {R"({"cmd":"Echo"})", R"({"err":"unknown command Echo"})"},
      {R"({"cmd":"echo ","args":{"pad":")" + pad + R"("}})", R"({"err":"unknown command echo "})"},
      {"not json", R"({"err":"invalid IPC message: not valid JSON"})"},
      {"{\"cmd\":\"echo\",\"args\":\"" + pad, R"({"err":"invalid IPC message: not valid JSON"})"},
      {R"([1])", R"({"err":"invalid IPC message: expected an object with \"cmd\" and \"args\""})"},
      {R"({"cmd":"echo","args":[]})", R"({"err":"invalid IPC message: \"args\" must be an object"})"},
      // Built-ins: the permission set first, then the router's own, then the host's.
      {R"({"cmd":"window:close"})",
       R"({"err":"command window:close is not allowed: the window's permission set holds no entry for it"})"},
      {R"({"cmd":"window:close","args":{"pad":")" + pad + R"("}})",
       R"({"err":"command window:close is not allowed: the window's permission set holds no entry for it"})"},
      {R"({"cmd":"window:title"})", R"({"ok":"title of main"})"},
      {R"({"cmd":"window:title","args":{"pad":")" + pad + R"("}})", R"({"ok":"title of main"})"},
      {R"({"cmd":"menu:new"})", R"({"err":"command menu:new is not supported by this application"})"},
      {R"({"cmd":"event:listen","args":{"event":"a b"}})",
       R"({"err":"invalid args `event` for command `event:listen`: event names hold only letters, digits, \"-\", \"/\", \":\" and \"_\""})"},
      {R"({"cmd":"event:unlisten","args":{"event":"x","id":5}})", R"({"ok":null})"},
  };
  // Each case goes out as its own call, and `send` checks that exactly one envelope came back.
  for (const auto& [message, envelope] : cases) EXPECT_EQ(send(message), envelope) << message.substr(0, 80);
}

// `depth` arrays, one inside the other, around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  // For example, nested(2) is "[[1]]".
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string too_deep(std::size_t depth) {
  return R"({"err":"invalid IPC message: arrays and objects nested )" + std::to_string(depth) +
         R"( deep; a message may nest them at most 128 deep"})";
}

// After each hostile message an ordinary echo is sent to show the router still answers the page.
TEST_F(RouterTest, HostileMessagesAreRefusedAndThePageIsStillAnswered) {
  struct Case {
    std::string message;
    std::string envelope;
  };
  std::vector<Case> cases;
  for (const std::size_t depth : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    // The payload of an emitted event, the options and items of a menu or a
    // tray icon, a program's arguments, a command's own arguments: the
    // message is refused before anything walks it (the depth counts the
    // message's own object and its "args").
    cases.push_back(
        {R"({"cmd":"event:emit","args":{"event":"e","payload":)" + nested(depth) + "}}", too_deep(depth + 2)});
    // The depth counts the message object, "args", "options", then the arrays. With depth 100000,
    // too_deep(100003) is expected.
    cases.push_back({R"({"cmd":"menu:new","args":{"kind":"Menu","options":{"items":)" + nested(depth) + "}}}",
                     too_deep(depth + 3)});
    // `depth` objects each of the form {"a": ... }. Nested objects count the same as nested
    // arrays.
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    // Objects placed directly as "options" add only the message and "args": depth + 2.
    cases.push_back({R"({"cmd":"menu:new","args":{"kind":"Menu","options":)" + objects + "}}", too_deep(depth + 2)});
    // "options" sits between "args" and the arrays, so this is depth + 3, as for menu items.
    cases.push_back({R"({"cmd":"tray:new","args":{"options":{"menu":)" + nested(depth) + "}}}", too_deep(depth + 3)});
    cases.push_back(
        {R"({"cmd":"process:spawn","args":{"program":"sh","args":)" + nested(depth) + "}}", too_deep(depth + 2)});
    cases.push_back({R"({"cmd":"echo","args":{"a":)" + nested(depth) + "}}", too_deep(depth + 2)});
  }
  // Brackets inside texts are text, not nesting.
  const std::string brackets = std::string(1000, '[') + R"(\"[{)";
  // Inside a string, "[" and "{" are only text. The escaped quote does not end the string, so the
  // 1000 brackets echo back unchanged.
  cases.push_back({R"({"cmd":"echo","args":{"a":")" + brackets + R"("}})", R"({"ok":{"a":")" + brackets + R"("}})"});
  // At the bound the message is a message.
  cases.push_back({R"({"cmd":"echo","args":{"a":)" + nested(126) + "}}", R"({"ok":{"a":)" + nested(126) + "}}"});
  // 127 arrays plus the message and "args" is 129, one past the bound of 128. The 126 arrays just
  // above reach exactly 128 and are accepted.
  cases.push_back({R"({"cmd":"echo","args":{"a":)" + nested(127) + "}}", too_deep(129)});
  // Bytes after the JSON: a NUL is no end of the text.
  const std::string not_json = R"({"err":"invalid IPC message: not valid JSON"})";
  // The std::string keeps the NUL and what follows, so the router sees the whole byte count and
  // refuses text after the first value.
  cases.push_back({std::string(R"({"cmd":"echo"})") + '\0' + "garbage", not_json});
  cases.push_back({std::string(R"({"cmd":"echo"})") + '\0', not_json});
  // Two JSON values in one message are also not one valid JSON text.
  cases.push_back({R"({"cmd":"echo"} {"cmd":"echo"})", not_json});
  // A NUL written as an escape inside a string is plain data. The echo writes it back in the same
  // escaped form.
  cases.push_back({R"({"cmd":"echo","args":{"a":"x\u0000y"}})", R"({"ok":{"a":"x\u0000y"}})"});
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.message), c.envelope) << c.message.substr(0, 80);
    EXPECT_EQ(send(R"({"cmd":"echo","args":{"still":true}})"), R"({"ok":{"still":true}})");
  }
  // Even the over-deep event:emit messages were refused before any delivery.
  EXPECT_TRUE(host->events().empty());
}

TEST_F(RouterTest, SubscriptionsAreBoundedInNumberAndNameLength) {
  // The name may be at most kMaxEventName bytes long. The error text below gives this as 256.
  const std::string longest(kMaxEventName, 'n');
  // The first listen gets id 1. One more byte is refused. emit checks the same bound on a 1 MiB
  // name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"event:listen","args":{"event":")" + longest + R"("}})", R"({"ok":1})"},
      {R"({"cmd":"event:listen","args":{"event":")" + longest + R"(n"}})",
       R"({"err":"invalid args `event` for command `event:listen`: an event name may be at most 256 bytes long"})"},
      {R"({"cmd":"event:emit","args":{"event":")" + std::string(1 << 20, 'n') + R"("}})",
       R"({"err":"invalid args `event` for command `event:emit`: an event name may be at most 256 bytes long"})"},
  };
  for (const auto& [message, envelope] : cases) {
    EXPECT_EQ(send(message), envelope) << message.substr(0, 80);
    EXPECT_EQ(send(R"({"cmd":"echo"})"), R"({"ok":{}})");
  }
  // The refused calls left the one good subscription in place.
  EXPECT_TRUE(router->listens("main", longest));

  const std::string listen = R"({"cmd":"event:listen","args":{"event":"e"}})";
  // The ids run from 2 up to kMaxListenersPerPage. Together with the first subscription, the page
  // then holds exactly 10000.
  for (std::size_t i = 1; i < Router::kMaxListenersPerPage; ++i) {
    ASSERT_EQ(send(listen), R"({"ok":)" + std::to_string(i + 1) + "}");
  }
  const std::string full =
      R"({"err":"event:listen: the page holds 10000 subscriptions, the most it may: end some first"})";
  // A full page is refused, but other calls from it are still answered.
  EXPECT_EQ(send(listen), full);
  EXPECT_EQ(send(R"({"cmd":"echo"})"), R"({"ok":{}})");
  // Ending one makes room again, once.
  EXPECT_EQ(send(R"({"cmd":"event:unlisten","args":{"event":"e","id":2}})"), R"({"ok":null})");
  EXPECT_EQ(send(R"({"cmd":"event:unlisten","args":{"event":"e","id":2}})"), R"({"ok":null})");
  // Ids keep rising and are not reused: the freed place gets 10001.
  EXPECT_EQ(send(listen), R"({"ok":10001})");
  // The single freed place is taken, so the page is full again.
  EXPECT_EQ(send(listen), full);
  // A page that is gone takes its subscriptions, and their count, with it.
  router->forget_page("main");
  EXPECT_FALSE(router->listens("main", "e"));
  EXPECT_EQ(send(listen), R"({"ok":10002})");
}

TEST_F(RouterTest, LongCallsQueueBeyondTheWorkers) {
  constexpr std::size_t kCalls = 5000;
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  // Each "block" call takes a worker or waits in the pool's queue. Only null answers are counted,
  // and all of them arrive on workers.
  for (std::size_t i = 0; i < kCalls; ++i) {
    router->receive({"main", PageOrigin::Local}, R"({"cmd":"block"})", nullptr,
                    [answered](std::string e, const std::string&) {
                      if (e == R"({"ok":null})") ++*answered;
                    });
  }
  // The workers stop growing at the pool's maximum, and the remaining calls wait in the queue.
  EXPECT_EQ(program->pool.worker_count(), TaskPool::kDefaultMaxWorkers);
  EXPECT_GE(program->pool.queued_count(), kCalls - TaskPool::kDefaultMaxWorkers);
  // Every call that started is still blocked, so nothing has been answered yet.
  EXPECT_EQ(answered->load(), 0u);
  // Every blocked worker wakes at once and answers null.
  program->release.set_value();
  // A plain call made now is answered, after them.
  EXPECT_EQ(send(R"({"cmd":"echo"})"), R"({"ok":{}})");
  // The loop polls for up to 6000 × 10 ms, that is 60 s, for all 5000 answers.
  for (int i = 0; i < 6000 && answered->load() < kCalls; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered->load(), kCalls);
  EXPECT_LE(program->pool.worker_count(), TaskPool::kDefaultMaxWorkers);
}

TEST(RouterWithoutThreads, ACallThatCannotStartIsAnsweredWithTheReason) {
  const std::error_code no_thread = std::make_error_code(std::errc::resource_unavailable_try_again);
  // Every attempt to start a worker throws a system_error that carries EAGAIN.
  auto program =
      std::make_shared<TestCommands>([no_thread](std::function<void()>) { throw std::system_error(no_thread); });
  auto host = std::make_shared<TestHost>();
  auto router = std::make_shared<Router>(host, program->table, test_permissions());
  const std::string pad(100 * 1024, 'p');  // read on a worker, so refused before it is read
  // A short message and one long enough to be read on a worker get the same refusal, because
  // neither can be handed to a worker.
  for (const std::string& message :
       {std::string(R"({"cmd":"echo"})"), R"({"cmd":"echo","args":{"pad":")" + pad + R"("}})"}) {
    std::vector<std::string> got;
    auto owner = std::make_shared<const std::string>(message);
    // The refusal comes back before `receive` returns, so capturing `got` by reference works here.
    router->receive({"main", PageOrigin::Local}, *owner, owner,
                    [&got](std::string e, const std::string&) { got.push_back(std::move(e)); });
    ASSERT_EQ(got.size(), 1u);
    // The envelope ends with the system_error's own `what()` text, in parentheses.
    EXPECT_EQ(got[0], std::string(R"({"err":"the call could not be started: no worker thread could be made for it )") +
                          "(" + std::system_error(no_thread).what() + ")\"}");
  }
  // The router's own built-ins need no worker.
  std::vector<std::string> got;
  // event:listen is answered on the calling thread with id 1 even though no thread can be made.
  router->receive({"main", PageOrigin::Local}, R"({"cmd":"event:listen","args":{"event":"e"}})", nullptr,
                  [&got](std::string e, const std::string&) { got.push_back(std::move(e)); });
  EXPECT_EQ(got, std::vector<std::string>{R"({"ok":1})"});
}

TEST_F(RouterTest, APageFromElsewhereMayCallNoBuiltin) {
  // A remote origin on an allowed label, and a local page whose label is not in the set, are both
  // outside the permission set.
  for (const Page& page : {Page{"main", PageOrigin::Remote}, Page{"other", PageOrigin::Local}}) {
    EXPECT_EQ(send(R"({"cmd":"window:title"})", page),
              R"({"err":"command window:title is not allowed: the window's permission set holds no entry for it"})");
    // Program commands do not go through the permission set, so echo still works for both pages.
    EXPECT_EQ(send(R"({"cmd":"echo"})", page), R"({"ok":{}})");
  }
}

TEST_F(RouterTest, ACommandRunsOnAWorkerAfterOneHop) {
  const std::string pad(100 * 1024, 'p');
  EXPECT_EQ(send(R"({"cmd":"echo"})"), R"({"ok":{}})");
  // A short message is read on the calling thread and takes one hop, to the worker that runs the
  // command.
  EXPECT_EQ(program->spawns.load(), 1);
  // A long message is read on a worker, and the command runs right there.
  EXPECT_EQ(send(R"({"cmd":"echo","args":{"pad":")" + pad + R"("}})"), R"({"ok":{"pad":")" + pad + R"("}})");
  // The long message went to one worker, which read it and ran echo there, so the count is 2, not
  // 3.
  EXPECT_EQ(program->spawns.load(), 2);
  std::lock_guard lock(program->mutex);
  ASSERT_EQ(program->ran_on.size(), 2u);
  // Neither command ran on the test's thread.
  for (std::thread::id id : program->ran_on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(RouterTest, OnlyTheFirstAnswerCountsFromAnyThread) {
  auto answers = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // The callback records the command name as well as the envelope, so the check below sees "hold
  // {"ok":...".
  router->receive({"main", PageOrigin::Local}, R"({"cmd":"hold"})", nullptr,
                  [answers, mutex](std::string e, const std::string& command) {
                    std::lock_guard lock(*mutex);
                    answers->push_back(command + " " + e);
                  });
  std::optional<Answerer> held;
  // The loop polls until the command has stored its answerer. It then takes its own copy and
  // clears the command's list.
  for (int i = 0; i < 6000 && !held; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(program->mutex);
    if (!program->held.empty()) held = program->held.front();
    program->held.clear();
  }
  ASSERT_TRUE(held);
  std::vector<std::thread> racers;
  // Eight threads answer the same call with different values at the same time.
  for (int i = 0; i < 8; ++i) racers.emplace_back([&held, i] { held->ok_json(std::to_string(i)); });
  for (auto& t : racers) t.join();
  std::lock_guard lock(*mutex);
  // Exactly one envelope got through, and any of the eight values may win.
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE(answers->front().starts_with("hold {\"ok\":")) << answers->front();
}

TEST_F(RouterTest, ListenersArePerPageAndEventsGoOnlyAsJson) {
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"e1"}})"), R"({"ok":1})");
  // A second listen to the same event gives a new id. Ids count up for the whole router.
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"e1"}})"), R"({"ok":2})");
  EXPECT_TRUE(router->listens("main", "e1"));
  EXPECT_FALSE(router->listens("main", "e2"));
  EXPECT_FALSE(router->listens("other", "e1"));
  // Ending id 1 leaves id 2, so "main" still listens.
  EXPECT_EQ(send(R"({"cmd":"event:unlisten","args":{"event":"e1","id":1}})"), R"({"ok":null})");
  EXPECT_TRUE(router->listens("main", "e1"));
  EXPECT_EQ(send(R"({"cmd":"event:unlisten","args":{"event":"e1","id":2}})"), R"({"ok":null})");
  EXPECT_FALSE(router->listens("main", "e1"));
  // After both subscriptions have ended, the next id is still 3.
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"e3"}})"), R"({"ok":3})");
  router->forget_page("main");
  EXPECT_FALSE(router->listens("main", "e3"));

  for (const char* event : {"progress", "page-said", "to-main"}) listen(*router, "main", event);
  router->send_event("progress", R"({"percent":50})");
  // This payload is not JSON, so nothing is delivered for it. The expected list below has no entry
  // for it.
  router->send_event("progress", "1); alert(1); (2");
  // The payload is written back with its keys in sorted order. "</script>" is kept as it is,
  // inside a JSON string.
  EXPECT_EQ(send(R"({"cmd":"event:emit","args":{"event":"page-said","payload":{"b":1,"a":"</script>"}}})"),
            R"({"ok":null})");
  // With no payload, the page gets "null".
  EXPECT_EQ(send(R"({"cmd":"event:emit","args":{"event":"page-said"}})"), R"({"ok":null})");
  EXPECT_EQ(send(R"({"cmd":"event:emit_to","args":{"target":"main","event":"to-main","payload":[1]}})"),
            R"({"ok":null})");
  EXPECT_EQ(host->events(), (std::vector<Delivered>{{"main", "progress", R"({"percent":50})"},
                                                    {"main", "page-said", R"({"a":"</script>","b":1})"},
                                                    {"main", "page-said", "null"},
                                                    {"main", "to-main", "[1]"}}));
}

// The router alone decides which pages an event reaches: each page that
// listens gets it once, however many subscriptions it holds, and a page gets
// nothing once its last subscription to the event has ended or it is gone.
TEST_F(RouterTest, AnEventReachesThePagesThatListenToIt) {
  const Page main{"main", PageOrigin::Local};
  const Page side{"side", PageOrigin::Local};
  // Ids 1 to 4 come from one counter shared by both pages.
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"a"}})", main), R"({"ok":1})");
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"a"}})", main), R"({"ok":2})");
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"a"}})", side), R"({"ok":3})");
  EXPECT_EQ(send(R"({"cmd":"event:listen","args":{"event":"b"}})", side), R"({"ok":4})");

  struct Step {
    std::function<void()> act;
    std::vector<Delivered> delivered;
  };
  // A built-in call from `page` that is answered with null.
  const auto call = [this](const Page& page, const std::string& cmd, const json& args) {
    // The message is built now and sent later, when the step runs. It is expected to be answered
    // with null.
    return [this, page, message = json{{"cmd", cmd}, {"args", args}}.dump()] {
      EXPECT_EQ(send(message, page), R"({"ok":null})") << message;
    };
  };
  const auto emit = [&](const Page& page, const std::string& event, int payload) {
    return call(page, "event:emit", {{"event", event}, {"payload", payload}});
  };
  const auto emit_to = [&](const Page& page, const std::string& target, const std::string& event, int payload) {
    return call(page, "event:emit_to", {{"target", target}, {"event", event}, {"payload", payload}});
  };
  const auto unlisten = [&](const Page& page, const std::string& event, int id) {
    return call(page, "event:unlisten", {{"event", event}, {"id", id}});
  };
  // Each step is an action together with exactly the events it should cause, in that order.
  const Step steps[] = {
      {[&] { router->send_event("a", "1"); }, {{"main", "a", "1"}, {"side", "a", "1"}}},
      {[&] { router->send_event("b", "2"); }, {{"side", "b", "2"}}},
      {[&] { router->send_event("c", "3"); }, {}},
      // A page's event reaches every page that listens, the sender's own too.
      {emit(main, "b", 4), {{"side", "b", "4"}}},
      {emit(side, "a", 5), {{"main", "a", "5"}, {"side", "a", "5"}}},
      // To one page: only if it listens; a label of no page, or none, reaches no one.
      {emit_to(main, "side", "a", 6), {{"side", "a", "6"}}},
      {emit_to(side, "main", "b", 7), {}},
      {emit_to(main, "nowhere", "a", 8), {}},
      {emit_to(main, "", "a", 9), {}},
      {[&] { router->send_event_to("main", "a", "10"); }, {{"main", "a", "10"}}},
      // Ending one of two subscriptions keeps the page listening; the last ends it.
      {unlisten(main, "a", 1), {}},
      {[&] { router->send_event("a", "11"); }, {{"main", "a", "11"}, {"side", "a", "11"}}},
      {unlisten(main, "a", 2), {}},
      {[&] { router->send_event("a", "12"); }, {{"side", "a", "12"}}},
      // An id ends only the subscription it names: its own page's, to its own event.
      {unlisten(main, "b", 4), {}},
      {unlisten(side, "b", 3), {}},
      {[&] { router->send_event("b", "13"); }, {{"side", "b", "13"}}},
      {[&] { router->send_event("a", "14"); }, {{"side", "a", "14"}}},
      // A page that is gone hears nothing more.
      {[&] { router->forget_page("side"); }, {}},
      {[&] { router->send_event("a", "15"); }, {}},
      {[&] { router->send_event("b", "16"); }, {}},
  };
  // `take` clears the record, so each step is checked only against the events it caused.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(host->take(), steps[i].delivered) << "step " << i;
  }
  // A subscription made afresh counts again.
  listen(*router, "side", "a");
  // Only "side" listens again, so only "side" gets event 17.
  router->send_event("a", "17");
  EXPECT_EQ(host->take(), (std::vector<Delivered>{{"side", "a", "17"}}));
}

TEST_F(RouterTest, WithTheHostGoneBuiltinsAreAnsweredForAndEventsDropped) {
  // The fixture's pointer was the host's only owner here, and the router is expected not to keep
  // the host alive.
  host.reset();
  // window:title needs the host, so it ends with the no-answer text instead of hanging.
  EXPECT_EQ(send(R"({"cmd":"window:title"})"), R"({"err":"the command ended without an answer"})");
  router->send_event("progress", "{}");  // nowhere to go, and no harm
  // Program commands do not need the host, so they still work.
  EXPECT_EQ(send(R"({"cmd":"echo"})"), R"({"ok":{}})");
}

TEST_F(RouterTest, AValueThatIsNotTextIsRefused) {
  std::string got;
  // The envelope comes back at once. The command part adds nothing to `got`.
  router->receive_not_text([&](std::string e, const std::string& command) { got = command + e; });
  EXPECT_EQ(got, R"({"err":"invalid IPC message: expected the call as JSON text"})");
}

TEST(RouterSlot, EventsReachTheRouterOnlyWhileItExists) {
  auto host = std::make_shared<TestHost>();
  RouterSlot slot;
  // This event is dropped because the slot is still empty.
  slot.send_event("before", "1");
  TestCommands commands;
  auto router = std::make_shared<Router>(host, commands.table, test_permissions());
  for (const char* event : {"before", "during", "after"}) listen(*router, "main", event);
  slot.fill(router);
  slot.send_event("during", "2");
  // Once the last owner lets go, the slot no longer reaches the router, so "after" is dropped even
  // though "main" listened to it.
  router.reset();
  slot.send_event("after", "3");
  const auto delivered = host->events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].event, "during");
}

TEST(Envelope, Forms) {
  // A value is placed in the envelope as raw JSON text, without being parsed or changed.
  EXPECT_EQ(envelope(Answer::value("[1,{\"a\":null}]")), "{\"ok\":[1,{\"a\":null}]}");
  EXPECT_EQ(envelope(Answer::value("null")), "{\"ok\":null}");
  // An error becomes a JSON string, so its quote and newline are escaped.
  EXPECT_EQ(envelope(Answer::error("Failed \"x\"\n")), "{\"err\":\"Failed \\\"x\\\"\\n\"}");
  // An error that quotes bytes that are not UTF-8 reaches the page as text.
  EXPECT_EQ(envelope(Answer::error("no file a\xFF\xE2\x82.json")),
            "{\"err\":\"no file a\xEF\xBF\xBD\xEF\xBF\xBD.json\"}");
}

TEST(Answerer, ALastCopyLetGoAnswersOnce) {
  std::vector<Answer> got;
  {
    Answerer first([&](Answer a) { got.push_back(std::move(a)); });
    // Both copies belong to one call. Letting both go sends one failed answer with kNoAnswerText,
    // not two.
    Answerer copy = first;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].json_or_error, kNoAnswerText);
  got.clear();
  {
    Answerer answer([&](Answer a) { got.push_back(std::move(a)); });
    answer.ok_null();
    // The first answer wins. The later `fail`, and the end of the scope, send nothing more.
    answer.fail("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json_or_error, "null");
}

}  // namespace
}  // namespace zelka::ipc
