// Calls made without waiting for each other: none may lose or duplicate a message.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core_harness.h"

namespace zelka {
namespace {

using nlohmann::json;
using testing::CoreHarness;

// All calls are queued before any is awaited. There are 200 saves plus 20 listings, 8 renames, 5
// switches and 4 active-id reads, because i == 0 triggers every extra call: 237 futures in all.
TEST(CommandConcurrency, TwoHundredAppendsWithListingsAndRenamesInBetween) {
  CoreHarness h;
  h.setup();
  const std::string id = json::parse(h.call("create_conversation").json_or_error)["id"];
  constexpr int kMessages = 200;
  std::vector<std::future<ipc::Answer>> pending;
  for (int i = 0; i < kMessages; ++i) {
    // Even indexes save "user" and odd ones "agent", both roles that come back as turns, and the
    // content is the index, so each message can be told apart.
    pending.push_back(h.call_async(
        "save_message", {{"conversationId", id}, {"role", i % 2 ? "agent" : "user"}, {"content", std::to_string(i)}}));
    if (i % 10 == 0) pending.push_back(h.call_async("get_conversations"));
    if (i % 25 == 0)
      pending.push_back(
          h.call_async("rename_conversation", {{"conversationId", id}, {"title", "t" + std::to_string(i)}}));
    if (i % 40 == 0) pending.push_back(h.call_async("switch_conversation", {{"conversationId", id}}));
    if (i % 50 == 0) pending.push_back(h.call_async("get_active_conversation_id"));
  }
  for (auto& f : pending) {
    // The 120-second bound only guards against a hang. ASSERT stops at the first call that never
    // finishes.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto a = f.get();
    EXPECT_TRUE(a.ok) << a.json_or_error;
  }
  auto turns = h.call("switch_conversation", {{"conversationId", id}});
  ASSERT_TRUE(turns.ok) << turns.json_or_error;
  // A multiset counts duplicates. A total of 200 with each index counted once means no message was
  // lost or doubled.
  std::multiset<std::string> contents;
  for (const auto& t : json::parse(turns.json_or_error)) contents.insert(t["content"]);
  ASSERT_EQ(contents.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(contents.count(std::to_string(i)), 1u) << i;
}

// Each of the 50 creates makes its conversation active, so the active id ends as one of them.
// Deleting all 50 concurrently must still clear it.
TEST(CommandConcurrency, CreatesAndDeletesRacingOnTheActiveId) {
  CoreHarness h;
  h.setup();
  std::vector<std::future<ipc::Answer>> created;
  for (int i = 0; i < 50; ++i) created.push_back(h.call_async("create_conversation"));
  std::vector<std::string> ids;
  for (auto& f : created) ids.push_back(json::parse(f.get().json_or_error)["id"]);
  std::vector<std::future<ipc::Answer>> deleted;
  ::testing::internal::CaptureStderr();
  for (const auto& id : ids) deleted.push_back(h.call_async("delete_conversation", {{"conversationId", id}}));
  // stderr is captured only to swallow the log line each delete writes.
  for (auto& f : deleted) EXPECT_TRUE(f.get().ok);
  ::testing::internal::GetCapturedStderr();
  // Whichever conversation was active, it is gone now.
  EXPECT_EQ(h.call("get_active_conversation_id").json_or_error, "null");
  EXPECT_EQ(h.call("get_conversations").json_or_error, "[]");
}

}  // namespace
}  // namespace zelka
