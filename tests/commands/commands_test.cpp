/*
 * Tests the command layer through CoreHarness. It covers exact-name lookup in the command table,
 * how bad arguments and a missing store are answered, lock poisoning after an exception, and that
 * busy pool workers delay no command. It also covers the sorted-key JSON text of answers and
 * AsyncLock's queued bodies. Each test builds its own harness: setup() puts a Store in the shared
 * state, and each answer carries ok plus json_or_error, holding either the result's JSON text or
 * the error message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>

#include "commands/table.h"
#include "core_harness.h"

namespace zelka {
namespace {

using nlohmann::json;
using testing::CoreHarness;

TEST(Commands, OnlyExactNamesAreTaken) {
  CoreHarness h;
  h.setup();
  // Lookup is exact: case, surrounding spaces, a near name or a permission-style "event:listen"
  // all find nothing.
  for (const char* name : {"Get_conversations", "get_conversations ", " get_conversations", "", "event:listen",
                           "get_conversation", "GET_CONVERSATIONS"}) {
    EXPECT_EQ(h.program()->find(name), nullptr) << name;
  }
  EXPECT_NE(h.program()->find("get_conversations"), nullptr);
  EXPECT_TRUE(h.call("get_conversations").ok);
}

TEST(Commands, TableHoldsEachNameOnce) {
  std::vector<std::string_view> names;
  for (const auto& entry : all_commands()) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  // After sorting, adjacent_find reaching the end means no two entries share a name.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* expected : {"get_conversations", "create_conversation", "switch_conversation", "rename_conversation",
                               "delete_conversation", "save_message", "get_active_conversation_id"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string_view(expected))) << expected;
  }
}

TEST(Commands, ArgumentsThatAreNotAnObjectReadAsMissing) {
  CoreHarness h;
  h.setup();
  // Null, an array and a string all fail exactly as an object missing conversationId would, with a
  // message naming both the key and the command.
  for (const json& args : {json(nullptr), json::array({"x"}), json("conversationId")}) {
    auto a = h.call("switch_conversation", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json_or_error,
              "invalid args `conversationId` for command `switch_conversation`: command switch_conversation missing "
              "required key conversationId");
  }
  // Members a command does not read are ignored.
  EXPECT_TRUE(h.call("get_conversations", {{"unused", 1}}).ok);
}

TEST(Commands, GuardAnswersWithoutAStore) {
  CoreHarness h;  // no setup: the state holds no Store
  for (const char* name : {"get_conversations", "create_conversation"}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json_or_error, "Database not initialized");
  }
  auto a = h.call("delete_conversation", {{"conversationId", "x"}});
  EXPECT_EQ(a.json_or_error, "Database not initialized");
  // get_active_conversation_id does not go through the store guard, so it still answers null.
  EXPECT_EQ(h.call("get_active_conversation_id").json_or_error, "null");
}

TEST(Commands, ALockLeftByAnExceptionIsPoisoned) {
  CoreHarness h;
  h.setup();
  try {
    // The guard is released during unwinding from the throw. Every later lock of the store must
    // then report poisoning, while locks on other fields still succeed.
    auto store = h.state().store.lock();
    ASSERT_TRUE(store);
    throw std::runtime_error("task failed while holding the store");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"get_conversations", "create_conversation"}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json_or_error, "poisoned lock: another task failed inside");
  }
  // The other locks are not affected.
  EXPECT_TRUE(h.state().current_api_key.lock());
  EXPECT_EQ(h.call("get_active_conversation_id").json_or_error, "null");
}

TEST(Commands, ASlowTaskDelaysNoOtherCall) {
  CoreHarness h;
  h.setup();
  // Occupy several workers with tasks that only end when the test says so.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Eight blocked tasks plus the one holding current_api_key occupy the pool. Both commands must
  // still finish, which needs a free or new worker and no wait on that key.
  for (int i = 0; i < 8; ++i) h.app()->spawn([released] { released.wait(); });
  // A sign-in that takes its time, holding a lock the commands do not need.
  // The test waits for it to end before the harness it reads goes away.
  auto slow_done = std::make_shared<std::promise<void>>();
  auto slow_ended = slow_done->get_future();
  h.app()->spawn([&h, released, slow_done] {
    {
      auto key = h.state().current_api_key.lock();
      released.wait();
    }
    slow_done->set_value();
  });
  auto listed = h.call_async("get_conversations");
  auto created = h.call_async("create_conversation");
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(created.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(listed.get().ok);
  EXPECT_TRUE(created.get().ok);
  // Release comes before waiting on slow_ended, because the slow task itself waits on released.
  release.set_value();
  slow_ended.wait();
}

TEST(Commands, ObjectAnswersHaveSortedKeys) {
  // In the expected text, keys are ordered by byte value: "Z" (0x5A) comes before the lowercase
  // keys, and the UTF-8 key starting 0xC3 comes last.
  const json value = {{"sidecar_size_mb", 1},   {"ready", true}, {"model_exists", false}, {"model_size_mb", 0},
                      {"sidecar_exists", true}, {"Z", 0},        {"\xC3\xA9", 0}};
  EXPECT_EQ(to_json_text(value),
            R"({"Z":0,"model_exists":false,"model_size_mb":0,"ready":true,"sidecar_exists":true,"sidecar_size_mb":1,)"
            "\"\xC3\xA9\":0}");
}

TEST(AsyncLock, WaitersRunInOrderWithoutBlocking) {
  AsyncLock<std::vector<int>> lock;
  std::vector<int> seen;
  // with() calls made while the lock is held return at once without running their bodies. The
  // queued bodies then run in call order on the same data before the outer with() returns, so seen
  // is already 1, 2, 3 when checked.
  lock.with([&](std::vector<int>& v) {
    v.push_back(1);
    // Queued while held: the caller returns at once and the body runs later.
    lock.with([&](std::vector<int>& w) { w.push_back(2); });
    lock.with([&](std::vector<int>& w) {
      w.push_back(3);
      seen = w;
    });
    EXPECT_EQ(v.size(), 1u);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zelka
