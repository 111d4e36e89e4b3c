/*
 * Tests the conversation commands through CoreHarness, where each call goes by command name with
 * JSON arguments and returns an answer whose ok flag says whether json_or_error holds the JSON
 * result or the error text. The fixture runs setup before each test, and its helpers check the
 * outcome (ok, err), read a conversation's stored file (stored) or fetch the active id as raw text
 * (active). Tests compare exact answer text, the files on disk and the active id, and they also
 * check that failing calls leave files and the active id unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core_harness.h"
#include "store/json_writer.h"

namespace zelka {
namespace {

using nlohmann::json;
using testing::CoreHarness;
using ::testing::MatchesRegex;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// A UTC time ending in +00:00, with no fraction or with exactly 3, 6 or 9 fraction digits, so
// "2026-01-01T00:00:00+00:00" matches.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

class ConversationCommands : public ::testing::Test {
 protected:
  void SetUp() override { h.setup(); }

  // On failure it returns a null json instead of parsing the error text, which is not JSON and
  // would throw, so the test goes on and later checks fail with a clear message.
  json ok(const std::string& name, const json& args = json::object()) {
    auto a = h.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json_or_error;
    return a.ok ? json::parse(a.json_or_error) : json();
  }
  // Returns the raw text unparsed, because error answers are plain messages.
  std::string err(const std::string& name, const json& args = json::object()) {
    auto a = h.call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.json_or_error;
    return a.json_or_error;
  }
  json stored(const std::string& id) { return json::parse(read_file(h.conversations_dir() / (id + ".json"))); }
  // The raw answer: "null" when no conversation is active, otherwise the id as a quoted JSON
  // string, which is why tests compare it with json(id).dump().
  std::string active() { return h.call("get_active_conversation_id").json_or_error; }

  CoreHarness h;
};

// A missing or null title both become "New Chat", while an empty title or one with spaces and
// quotes is kept exactly, with no trimming.
TEST_F(ConversationCommands, CreateAnswersARowAndMakesItActive) {
  EXPECT_EQ(active(), "null");
  const struct {
    json args;
    std::string title;
  } cases[] = {{json::object(), "New Chat"},
               {{{"title", nullptr}}, "New Chat"},
               {{{"title", ""}}, ""},
               {{{"title", "  My \"chat\"  "}}, "  My \"chat\"  "}};
  for (const auto& c : cases) {
    auto answer = h.call("create_conversation", c.args);
    ASSERT_TRUE(answer.ok) << answer.json_or_error;
    // Keys in declared order, compact.
    EXPECT_THAT(answer.json_or_error,
                MatchesRegex(R"(\{"id":"[^"]+","title":".*","createdAt":"[^"]+","updatedAt":"[^"]+"\})"));
    const json row = json::parse(answer.json_or_error);
    EXPECT_EQ(row["title"], c.title);
    EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), kUuid)) << row["id"];
    EXPECT_TRUE(std::regex_match(row["createdAt"].get<std::string>(), kTime)) << row["createdAt"];
    // A new conversation has not been touched since creation, so both times are equal.
    EXPECT_EQ(row["createdAt"], row["updatedAt"]);
    // Each create makes the new conversation active, so after every pass the active id is the one
    // just created.
    EXPECT_EQ(active(), json(row["id"]).dump());
    const json file = stored(row["id"]);
    EXPECT_EQ(file["title"], c.title);
    EXPECT_EQ(file["messages"], json::array());
    // The stored file is pretty-printed ("messages": [] with a space), unlike the compact answer,
    // and its last byte is the closing brace, with no trailing newline.
    const std::string text = read_file(h.conversations_dir() / (row["id"].get<std::string>() + ".json"));
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"messages\": []"), std::string::npos);
  }
}

// Missing or null images and thinking are stored as an empty array and an empty string.
TEST_F(ConversationCommands, SaveMessageAppendsAndSwitchAnswersTurns) {
  const std::string id = ok("create_conversation")["id"];
  ok("save_message", {{"conversationId", id}, {"role", "user"}, {"content", "hi\nthere"}});
  ok("save_message", {{"conversationId", id},
                      {"role", "agent"},
                      {"content", "hello"},
                      {"images", {"data:image/png;base64,AAAA"}},
                      {"thinking", "hmm"}});
  ok("save_message",
     {{"conversationId", id}, {"role", "system"}, {"content", "hidden"}, {"images", nullptr}, {"thinking", nullptr}});
  // Roles are stored as given: "system" and "User" (capital U) are kept in the file but do not
  // come back as turns from switch_conversation.
  ok("save_message", {{"conversationId", id}, {"role", "User"}, {"content", "hidden too"}});

  const json file = stored(id);
  ASSERT_EQ(file["messages"].size(), 4u);
  const json& first = file["messages"][0];
  EXPECT_EQ(first["origin"], "local");
  EXPECT_EQ(first["images"], json::array());
  EXPECT_EQ(first["thinking"], "");
  EXPECT_EQ(first["conversation_id"], id);
  // The message id and client_id are two separately generated UUIDs.
  EXPECT_NE(first["id"], first["client_id"]);
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), kUuid));
  EXPECT_TRUE(std::regex_match(first["client_id"].get<std::string>(), kUuid));
  // Appending sets the file's updatedAt to the new message's created_at.
  EXPECT_EQ(file["messages"][3]["created_at"], file["updatedAt"]);
  EXPECT_EQ(file["messages"][2]["role"], "system");

  // Another conversation is active; switching makes this one active.
  ok("create_conversation");
  auto turns = h.call("switch_conversation", {{"conversationId", id}});
  ASSERT_TRUE(turns.ok);
  // Only the two messages with roles "user" and "agent" are turns. The user turn carries just role
  // and content, while the agent turn also carries its images and thinking.
  EXPECT_EQ(turns.json_or_error,
            R"([{"role":"user","content":"hi\nthere"},)"
            R"({"role":"agent","content":"hello","images":["data:image/png;base64,AAAA"],"thinking":"hmm"}])");
  EXPECT_EQ(active(), json(id).dump());
}

TEST_F(ConversationCommands, AConversationWithTheLongestIdStaysReachable) {
  // A file named by hand with the longest name the directory allows: it is
  // listed, renamed, appended to and deleted like any other.
  const std::string id(250, 'L');
  // 250 characters plus ".json" make a 255-byte file name.
  ConversationFile f{id, "Long", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", {}};
  write_file(h.conversations_dir() / (id + ".json"), write_conversation_pretty(f));
  const json rows = ok("get_conversations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  ok("rename_conversation", {{"conversationId", id}, {"title", "Renamed"}});
  ok("save_message", {{"conversationId", id}, {"role", "user"}, {"content", "hi"}});
  const json file = stored(id);
  EXPECT_EQ(file["title"], "Renamed");
  ASSERT_EQ(file["messages"].size(), 1u);
  EXPECT_EQ(file["messages"][0]["content"], "hi");
  ok("delete_conversation", {{"conversationId", id}});
  // Delete removes the file itself and leaves nothing behind in the directory.
  EXPECT_TRUE(fs::is_empty(h.conversations_dir()));
}

// Each failing call is checked for its exact error text. Missing files report the OS error, ids
// that are empty or contain a path are rejected as invalid ids, argument errors name the key and
// the command, and a null required key counts as missing.
TEST_F(ConversationCommands, FailuresLeaveEverythingAsItWas) {
  const std::string id = ok("create_conversation")["id"];
  const std::string before = read_file(h.conversations_dir() / (id + ".json"));
  const struct {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"switch_conversation",
       {{"conversationId", "nope"}},
       "Failed to read conversation nope: No such file or directory (os error 2)"},
      {"switch_conversation",
       {{"conversationId", "../x"}},
       "Failed to read conversation ../x: invalid conversation id"},
      {"switch_conversation", json::object(),
       "invalid args `conversationId` for command `switch_conversation`: command switch_conversation missing "
       "required key conversationId"},
      {"switch_conversation",
       {{"conversationId", 5}},
       "invalid args `conversationId` for command `switch_conversation`: invalid type: integer `5`, expected a "
       "string"},
      {"rename_conversation",
       {{"conversationId", id}},
       "invalid args `title` for command `rename_conversation`: command rename_conversation missing required key "
       "title"},
      {"rename_conversation",
       {{"conversationId", "nope"}, {"title", "x"}},
       "Failed to read conversation nope: No such file or directory (os error 2)"},
      {"save_message",
       {{"conversationId", id}, {"role", "user"}, {"content", "x"}, {"images", {1}}},
       "invalid args `images` for command `save_message`: invalid type: integer `1`, expected a string"},
      {"save_message",
       {{"conversationId", id}, {"role", "user"}, {"content", "x"}, {"images", "a"}},
       "invalid args `images` for command `save_message`: invalid type: string \"a\", expected a sequence"},
      {"save_message",
       {{"conversationId", id}, {"role", nullptr}, {"content", "x"}},
       "invalid args `role` for command `save_message`: command save_message missing required key role"},
      {"save_message",
       {{"conversationId", "nope"}, {"role", "user"}, {"content", "x"}},
       "Failed to read conversation nope: No such file or directory (os error 2)"},
      {"delete_conversation", {{"conversationId", ""}}, "Failed to delete conversation : invalid conversation id"},
      {"delete_conversation",
       {{"conversationId", "/etc/passwd"}},
       "Failed to delete conversation /etc/passwd: invalid conversation id"},
      {"delete_conversation",
       {{"conversationId", "../" + id}},
       "Failed to delete conversation ../" + id + ": invalid conversation id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.name, c.args), c.error) << c.name << " " << c.args.dump();
  }
  // Nothing was rewritten, no file was created for the missing id, and the active id did not
  // change.
  EXPECT_EQ(read_file(h.conversations_dir() / (id + ".json")), before);
  EXPECT_FALSE(fs::exists(h.conversations_dir() / "nope.json"));
  EXPECT_EQ(active(), json(id).dump());
}

// The listing is ordered with the most recently updated conversation first. A rename and an
// appended message both count as updates and move that conversation to the top.
TEST_F(ConversationCommands, RenameKeepsMessagesAndMovesToTheTop) {
  const std::string a = ok("create_conversation", {{"title", "A"}})["id"];
  ok("save_message", {{"conversationId", a}, {"role", "user"}, {"content", "x"}});
  const std::string b = ok("create_conversation", {{"title", "B"}})["id"];
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : ok("get_conversations")) out.push_back(row["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{b, a}));
  const json before = stored(a);
  EXPECT_EQ(h.call("rename_conversation", {{"conversationId", a}, {"title", "  spaced  "}}).json_or_error, "null");
  const json after = stored(a);
  EXPECT_EQ(after["title"], "  spaced  ");
  EXPECT_EQ(after["messages"], before["messages"]);
  EXPECT_EQ(after["createdAt"], before["createdAt"]);
  EXPECT_GT(after["updatedAt"].get<std::string>(), before["updatedAt"].get<std::string>());
  EXPECT_EQ(ids(), (std::vector<std::string>{a, b}));
  ok("save_message", {{"conversationId", b}, {"role", "user"}, {"content", "y"}});
  EXPECT_EQ(ids(), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ok("rename_conversation", {{"conversationId", b}, {"title", ""}}), json());
  EXPECT_EQ(stored(b)["title"], "");
}

// A delete writes one log line to stderr. Deleting a file that is already gone succeeds and writes
// no line. The active id is cleared only when the deleted conversation was the active one.
TEST_F(ConversationCommands, DeleteClearsTheActiveIdAndLogsOnce) {
  const std::string id = ok("create_conversation")["id"];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h.call("delete_conversation", {{"conversationId", id}}).json_or_error, "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[store] deleted conversation: " + id + "\n");
  EXPECT_FALSE(fs::exists(h.conversations_dir() / (id + ".json")));
  EXPECT_EQ(active(), "null");

  // Again: nothing to remove, no line, still success.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h.call("delete_conversation", {{"conversationId", id}}).json_or_error, "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Deleting another conversation leaves the active id alone.
  const std::string kept = ok("create_conversation")["id"];
  const std::string other = ok("create_conversation")["id"];
  ok("switch_conversation", {{"conversationId", kept}});
  ::testing::internal::CaptureStderr();
  ok("delete_conversation", {{"conversationId", other}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(active(), json(kept).dump());
}

TEST_F(ConversationCommands, ListingSkipsDamagedFilesAndSurvivesAVanishedDirectory) {
  EXPECT_EQ(h.call("get_conversations").json_or_error, "[]");
  const std::string id = ok("create_conversation", {{"title", "good"}})["id"];
  // Three entries that must not be listed: one with truncated JSON, a valid copy whose extension
  // is upper case, and a directory named x.json.
  write_file(h.conversations_dir() / "broken.json", "{\"id\":");
  write_file(h.conversations_dir() / "a.JSON", read_file(h.conversations_dir() / (id + ".json")));
  fs::create_directory(h.conversations_dir() / "x.json");
  const json rows = ok("get_conversations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "good");

  // Damaged by hand between two calls: reading fails with the reader's text.
  write_file(h.conversations_dir() / (id + ".json"),
             R"({"id":"x","title":"t","createdAt":"c","updatedAt":"u","messages":[]} trailing)");
  // The object in the file takes 68 characters and is followed by a space, so the first trailing
  // character, 't', is at column 70.
  EXPECT_EQ(err("switch_conversation", {{"conversationId", id}}),
            "Failed to parse conversation " + id + ": trailing characters at line 1 column 70");

  // With the directory gone, listing and creating fail with the OS error text. The failed create
  // leaves the active id as it was.
  fs::remove_all(h.conversations_dir());
  EXPECT_EQ(err("get_conversations"), "Failed to list conversations directory: No such file or directory (os error 2)");
  EXPECT_EQ(err("create_conversation"), "Failed to write conversation: No such file or directory (os error 2)");
  EXPECT_EQ(active(), json(id).dump());
}

TEST_F(ConversationCommands, HugeTextsRoundTrip) {
  const std::string id = ok("create_conversation")["id"];
  // A 3,000,000-character content and image go through storing and switching without being cut
  // short.
  const std::string big(3'000'000, 'x');
  ok("save_message", {{"conversationId", id}, {"role", "user"}, {"content", big}, {"images", {big}}});
  auto turns = ok("switch_conversation", {{"conversationId", id}});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["content"].get<std::string>().size(), big.size());
  EXPECT_EQ(turns[0]["images"][0].get<std::string>().size(), big.size());
}

}  // namespace
}  // namespace zelka
