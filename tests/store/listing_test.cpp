/*
 * Covers which directory entries the store treats as conversation files, which ones it skips, and
 * the newest-first order of the rows it returns.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/json_writer.h"
#include "store/store.h"
#include "temp_dir.h"

namespace zelka {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The suffix test is case-sensitive and needs something before the suffix: ".json" alone is
// rejected, while "..json" is accepted.
TEST(Listing, JsonExtensionRule) {
  const std::pair<const char*, bool> cases[] = {
      {"a.json", true}, {"a.b.json", true},    {"..json", true},   {"a.JSON", false}, {".json", false},
      {"json", false},  {"a.json.bak", false}, {"a.jsonx", false}, {"a.", false},     {"", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(has_json_extension(name), expected) << name;
}

TEST(Listing, SkipsWhatCannotBeReadAndSortsNewestFirst) {
  TempDir dir;
  Store store{dir.path(), dir.path() / "settings.json"};
  auto conv = [](const std::string& id, const std::string& updated) {
    return ConversationFile{id, "T " + id, "2026-01-01T00:00:00+00:00", updated, {}};
  };
  // These three updatedAt values differ only in their fractional seconds and the lengths of those
  // fractions, yet newer must still sort ahead of new.
  write_file(dir / "old.json", write_conversation_pretty(conv("old", "2026-01-01T00:00:00+00:00")));
  write_file(dir / "new.json", write_conversation_pretty(conv("new", "2026-01-01T00:00:00.5+00:00")));
  write_file(dir / "newer.json", write_conversation_pretty(conv("newer", "2026-01-01T00:00:00.500001+00:00")));
  // Named differently from its id: the record's own id is listed.
  write_file(dir / "file-name.json", write_conversation_pretty(conv("inner-id", "2025-12-31T00:00:00+00:00")));
  // Several skipped entries carry a 2027 updatedAt, so any that slipped through would head the
  // list and break the expected order.
  write_file(dir / "a.JSON", write_conversation_pretty(conv("upper", "2027-01-01T00:00:00+00:00")));
  write_file(dir / ".json", write_conversation_pretty(conv("dot", "2027-01-01T00:00:00+00:00")));
  write_file(dir / "notes.txt", "x");
  write_file(dir / "broken.json", "{");
  write_file(dir / "badutf.json", "\xFF");
  // Sound JSON, but a message's bytes are not UTF-8.
  ConversationFile badmsg = conv("badmsg", "2027-01-01T00:00:00+00:00");
  badmsg.messages.push_back(MessageRow{"m", "badmsg", "user", "caf\xE9", std::nullopt, "k", "t", {}, {}});
  write_file(dir / "badmsg.json", write_conversation_pretty(badmsg));
  // A directory whose name ends in .json is skipped too.
  fs::create_directory(dir / "x.json");
  // This record's message lacks origin, client_id, images and thinking, and the record is left out
  // of the list.
  write_file(
      dir / "nomsgid.json",
      R"({"id":"n","title":"t","createdAt":"c","updatedAt":"9","messages":[{"id":"m","conversation_id":"n","role":"user","content":"x","created_at":"t"}]})");

  auto rows = store.list_conversations();
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Only the four readable files remain, and inner-id comes last with its 2025 date.
  EXPECT_EQ(ids, (std::vector<std::string>{"newer", "new", "old", "inner-id"}));
  EXPECT_EQ((*rows)[0].title, "T newer");
}

TEST(Listing, MissingDirectory) {
  TempDir dir;
  Store store{dir.path() / "gone", dir.path() / "settings.json"};
  auto rows = store.list_conversations();
  ASSERT_FALSE(rows);
  // A missing directory is reported as an error, not returned as an empty list.
  EXPECT_EQ(rows.error(), "Failed to list conversations directory: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelka
