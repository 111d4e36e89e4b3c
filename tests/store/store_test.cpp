/*
 * Exercises the file-backed store, which keeps one JSON file per conversation id in a
 * conversations directory and keeps settings as a flat string map in a separate file. Writes go
 * through a temporary file in the same directory. The tests check that failed or refused writes
 * leave the old content and no stray files, that links are replaced rather than followed, and that
 * ids are checked before any path is built. Error texts must carry the system error, and
 * Store::open must create both directories and log its progress to stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>
#include <csignal>

#include <filesystem>

#include "store/json_writer.h"
#include "store/store.h"
#include "temp_dir.h"
#include "util/files.h"

namespace zelka {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Each test gets a fresh temporary root with data/conversations already made. settings.json is not
// created, so settings tests start from a missing file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "data" / "conversations");
    store = Store{dir.path() / "data" / "conversations", dir.path() / "data" / "settings.json"};
  }
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Only the permission bits are kept, so a 0600 file compares equal to 0600u whatever its type
    // bits are.
    return st.st_mode & 07777;
  }
  // Names are sorted so comparisons don't depend on directory order. Hidden temporaries are listed
  // too, which lets tests prove that none are left behind.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.conversations_dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
  Store store;
};

// The single message has an origin, an image, and a quote and newline in its content, so a round
// trip covers the optional field, the array and escaping.
ConversationFile sample(const std::string& id) {
  ConversationFile f{id, "Title", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", {}};
  f.messages.push_back({"m1", id, "user", "hello \"world\"\n", std::string("local"), "c1", "t", {"img"}, ""});
  return f;
}

TEST_F(StoreTest, WriteThenReadBack) {
  const ConversationFile f = sample("abc");
  ASSERT_TRUE(store.write_conv_file(f));
  // The file on disk is exactly the pretty writer's output.
  EXPECT_EQ(read_file(store.conversations_dir / "abc.json"), write_conversation_pretty(f));
  auto back = store.read_conv_file("abc");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
  // No temporary file is left behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"abc.json"});
}

TEST_F(StoreTest, IdsThatCannotNameAFileInsideTheDirectoryAreRefused) {
  // This file sits one level above the conversations directory, so if a "../outside" id got
  // through, the read would find this file instead of failing.
  write_file(dir.path() / "data" / "outside.json", write_conversation_pretty(sample("outside")));
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"", false},  {"../outside", false}, {"/etc/passwd", false}, {"a/b", false},     {std::string("a\0b", 3), false},
      {"..", true}, {"ABC", true},         {"..hidden", true},     {" spaced ", true},
  };
  for (const auto& c : cases) {
    // Ids are refused when empty or when they hold a slash or NUL. Each refused id must fail both
    // read and write with the fixed message.
    EXPECT_EQ(is_valid_conversation_id(c.id), c.valid) << c.id;
    if (c.valid) continue;
    auto r = store.read_conv_file(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read conversation " + c.id + ": invalid conversation id");
    ConversationFile f = sample(c.id);
    auto w = store.write_conv_file(f);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Failed to write conversation: invalid conversation id");
  }
  // No file appeared from any refused write.
  EXPECT_TRUE(entries().empty());
  // Upper case and ".." without a slash name files inside the directory.
  ASSERT_TRUE(store.write_conv_file(sample("..")));
  ASSERT_TRUE(store.write_conv_file(sample("ABC")));
  EXPECT_TRUE(store.read_conv_file(".."));
  // The id ".." becomes the file "...json", a plain name inside the directory.
  EXPECT_EQ(entries(), (std::vector<std::string>{"...json", "ABC.json"}));
}

TEST_F(StoreTest, ReadErrors) {
  struct Case {
    std::string id;
    std::string content;  // "<dir>" makes a directory
    std::string error;
  };
  const Case cases[] = {
      {"missing", "", "Failed to read conversation missing: No such file or directory (os error 2)"},
      {"dir", "<dir>", "Failed to read conversation dir: Is a directory (os error 21)"},
      {"badutf", "{\"id\":\"\xFF\"}", "Failed to read conversation badutf: stream did not contain valid UTF-8"},
      {"empty", "<empty>", "Failed to parse conversation empty: EOF while parsing a value at line 1 column 0"},
      {"dup", R"({"title":"a","title":"b"})",
       "Failed to parse conversation dup: duplicate field `title` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    const fs::path p = store.conversations_dir / (c.id + ".json");
    // An empty content field means no file at all, which is why a zero-byte file needs its own
    // marker.
    if (c.content == "<dir>") {
      fs::create_directory(p);
    } else if (c.content == "<empty>") {
      write_file(p, "");
    } else if (!c.content.empty()) {
      write_file(p, c.content);
    }
    auto r = store.read_conv_file(c.id);
    ASSERT_FALSE(r) << c.id;
    // Invalid UTF-8 is reported as a read failure and bad JSON as a parse failure. In the dup
    // case, column 20 is the end of the second "title" key. Duplicate keys are refused here even
    // though settings accept them.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(StoreTest, ReadingChangesNothing) {
  const std::string text =
      "{\"id\":\"x\",\"title\":\"t\",\"createdAt\":\"c\",\"updatedAt\":\"u\",\"messages\":[],\"k\":1}";
  write_file(store.conversations_dir / "x.json", text);
  // The unknown key k is accepted on read, and the compact text on disk stays byte for byte as it
  // was.
  ASSERT_TRUE(store.read_conv_file("x"));
  EXPECT_EQ(read_file(store.conversations_dir / "x.json"), text);
}

TEST_F(StoreTest, UnknownKeysAreGoneAfterTheNextWrite) {
  write_file(store.conversations_dir / "x.json",
             R"({"id":"x","title":"t","createdAt":"c","updatedAt":"u","messages":[],"extra":{"a":[1]}})");
  auto f = store.read_conv_file("x");
  ASSERT_TRUE(f);
  ASSERT_TRUE(store.write_conv_file(*f));
  // Only known fields survive the read, so rewriting the file drops the extra key.
  EXPECT_THAT(read_file(store.conversations_dir / "x.json"), ::testing::Not(HasSubstr("extra")));
}

TEST_F(StoreTest, WriteFailureKeepsThePreviousContent) {
  const ConversationFile f = sample("keep");
  ASSERT_TRUE(store.write_conv_file(f));
  const std::string before = read_file(store.conversations_dir / "keep.json");
  // A file-size limit makes the write fail part-way, also for root.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ConversationFile changed = f;
  changed.title = std::string(10'000, 'x');
  auto w = store.write_conv_file(changed);
  auto s = store.save_setting("api_key", std::string(10'000, 'k'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Failed to write conversation: File too large (os error 27)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to write settings: File too large (os error 27)");
  // The old file is intact, and no partly written temporary remains beside it.
  EXPECT_EQ(read_file(store.conversations_dir / "keep.json"), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.json"});
}

TEST_F(StoreTest, WriteIntoAMissingDirectoryReportsTheSystemError) {
  Store gone{dir.path() / "nowhere", dir.path() / "nowhere" / "settings.json"};
  auto w = gone.write_conv_file(sample("a"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Failed to write conversation: No such file or directory (os error 2)");
  auto s = gone.save_setting("api_key", "k");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to write settings: No such file or directory (os error 2)");
}

TEST_F(StoreTest, SymbolicLinksAreReplacedNotWrittenThrough) {
  const fs::path outside = dir.path() / "outside.json";
  write_file(outside, "precious");
  // link.json points outside the store. Writing id link must replace the link itself with a
  // regular file and leave the target's content alone.
  fs::create_symlink(outside, store.conversations_dir / "link.json");
  ASSERT_TRUE(store.write_conv_file(sample("link")));
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(store.conversations_dir / "link.json"));
  EXPECT_TRUE(store.read_conv_file("link"));
}

TEST_F(StoreTest, EveryIdThatCanNameAFileStaysWritable) {
  // Up to 250 bytes, "<id>.json" fits in a file name of 255 bytes, and every
  // write (a rename, an append) goes through a temporary file whose name is
  // never longer; at 251 and more no file can have that name at all.
  const std::string accented = [] {
    std::string out;
    while (out.size() + 2 <= 250) out += "\xC3\xA9";
    return out;
  }();
  const struct {
    std::string id;
    bool fits;
  } cases[] = {
      {"x", true},
      {std::string(36, 'u'), true},
      {std::string(228, 'a'), true},
      {std::string(229, 'b'), true},
      {std::string(240, 'c'), true},
      {std::string(250, 'd'), true},
      {accented, true},
      {std::string(251, 'e'), false},
      {std::string(255, 'f'), false},
  };
  // Each case writes, rewrites with a new title and a second message, reads back and removes the
  // file. The next case then starts from an empty directory, where any stray temporary would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    ConversationFile f = sample(c.id);
    auto created = store.write_conv_file(f);
    if (!c.fits) {
      ASSERT_FALSE(created);
      // At 251 bytes, the id plus the 5 bytes of ".json" makes 256, over the limit, so both write
      // and read fail with error 36.
      EXPECT_EQ(created.error(), "Failed to write conversation: File name too long (os error 36)");
      auto read = store.read_conv_file(c.id);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Failed to read conversation " + c.id + ": File name too long (os error 36)");
      continue;
    }
    ASSERT_TRUE(created) << created.error();
    f.title = "Renamed";
    f.messages.push_back({"m2", c.id, "agent", "more", std::nullopt, "c2", "t2", {}, ""});
    auto rewritten = store.write_conv_file(f);
    ASSERT_TRUE(rewritten) << rewritten.error();
    auto back = store.read_conv_file(c.id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, f);
    ASSERT_TRUE(fs::remove(store.conversation_path(c.id)));
    EXPECT_TRUE(entries().empty());
  }
}

TEST(TemporaryName, NeverLongerThanTheTargetOr32Bytes) {
  for (const std::size_t length : {1u, 5u, 13u, 31u, 32u, 33u, 41u, 200u, 254u, 255u}) {
    const std::string target(length, 'n');
    const std::string name = temporary_name(target, 0x0123456789abcdefull);
    // "." + the start of the name + ".tmp-" + 16 digits: the name's own
    // length from 32 bytes on, else at most 32.
    const std::size_t expected = length >= 32 ? length : 22 + std::min<std::size_t>(length, 10);
    EXPECT_EQ(name.size(), expected) << length;
    EXPECT_TRUE(name.starts_with(".n")) << name;
    EXPECT_TRUE(name.ends_with(".tmp-0123456789abcdef")) << name;
    EXPECT_FALSE(name.ends_with(".json"));
    EXPECT_TRUE(is_temporary_name(name)) << name;
  }
  // Near misses are rejected: no leading dot, an uppercase hex digit, too few digits, or a
  // trailing .json.
  for (const std::string other : {"a.json", ".a.json", ".a.tmp-0123", ".a.tmp-0123456789abcdeF",
                                  "a.tmp-0123456789abcdef", ".a.tmp-0123456789abcdef.json", "desktop.litertlm.part"}) {
    EXPECT_FALSE(is_temporary_name(other)) << other;
  }
}

TEST_F(StoreTest, SettingsMissingThenSavedOwnerOnly) {
  // A missing settings file loads as an empty map, not as an error.
  EXPECT_TRUE(store.load_settings().empty());
  const mode_t old_mask = ::umask(0);  // the file must be 0600 whatever the mask
  auto saved = store.save_setting("api_key", "secret");
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  // A single key is written in the same two-space pretty form that conversations use.
  EXPECT_EQ(read_file(store.settings_path), "{\n  \"api_key\": \"secret\"\n}");
  EXPECT_EQ(mode_of(store.settings_path), 0600u);
}

TEST_F(StoreTest, SettingsKeepOtherKeysAndTightenAnOpenFile) {
  write_file(store.settings_path, R"({"theme":"dark","api_key":"old"})");
  // An existing 0644 file is tightened to 0600 on save, and its other keys are kept.
  fs::permissions(store.settings_path, fs::perms(0644));
  ASSERT_TRUE(store.save_setting("api_key", "new"));
  EXPECT_EQ(store.load_settings(), (SettingsMap{{"api_key", "new"}, {"theme", "dark"}}));
  EXPECT_EQ(mode_of(store.settings_path), 0600u);
  // An empty value is stored, not removed.
  ASSERT_TRUE(store.save_setting("api_key", ""));
  EXPECT_EQ(store.load_settings(), (SettingsMap{{"api_key", ""}, {"theme", "dark"}}));
}

TEST_F(StoreTest, InvalidSettingsLoadEmptyAndAreReplacedByTheNextSave) {
  // Each text fails as a string map for a different reason: a number, null or object value, an
  // array at the top, no text, trailing bytes, or invalid UTF-8. Loading yields an empty map, and
  // the next save writes only the new key, so anything else that was in the file is lost.
  const std::string bad[] = {R"({"api_key":1})",           R"({"a":null})", R"({"a":{"b":"c"}})", R"(["x"])", "",
                             R"({"api_key":"k"}trailing)", "\xFF"};
  for (const auto& text : bad) {
    write_file(store.settings_path, text);
    EXPECT_TRUE(store.load_settings().empty()) << text;
    ASSERT_TRUE(store.save_setting("api_key", "k"));
    EXPECT_EQ(read_file(store.settings_path), "{\n  \"api_key\": \"k\"\n}");
  }
  write_file(store.settings_path, R"({"api_key":"first","api_key":"second"})");
  // Unlike in conversation files, a repeated settings key is accepted and the last value wins.
  EXPECT_EQ(store.load_settings(), (SettingsMap{{"api_key", "second"}}));
}

TEST(StoreOpen, CreatesDirectoriesAndLogs) {
  TempDir dir;
  const fs::path data = dir.path() / "a" / "b" / "com.tarnwick.zelka-desktop";
  ::testing::internal::CaptureStderr();
  // All missing levels of the path are created, and the log has one line before and one after.
  auto store = Store::open(data);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(log, "[store] initializing at: " + data.string() + "\n[store] ready\n");
  EXPECT_TRUE(fs::is_directory(data / "conversations"));
  EXPECT_EQ(store->conversations_dir, data / "conversations");
  EXPECT_EQ(store->settings_path, data / "settings.json");

  // Existing directories and their contents are accepted untouched.
  write_file(data / "conversations" / "keep.json", "x");
  // Opening again over existing directories succeeds and leaves their files untouched.
  ASSERT_TRUE(Store::open(data));
  EXPECT_EQ(read_file(data / "conversations" / "keep.json"), "x");
}

TEST(StoreOpen, LogsAPathThatIsNotUtf8WithOneReplacementPerBrokenSequence) {
  TempDir dir;
  // A truncated three-byte sequence, then a byte that can never start one.
  const fs::path data = dir.path() / "d\xE2\x82-\xFF";
  ::testing::internal::CaptureStderr();
  auto store = Store::open(data);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error();
  // The truncated pair and the lone byte each become one U+FFFD replacement character in the log
  // line.
  EXPECT_EQ(log, "[store] initializing at: " + dir.path().string() + "/d\xEF\xBF\xBD-\xEF\xBF\xBD\n[store] ready\n");
}

TEST(StoreOpen, FileInPlaceOfADirectory) {
  TempDir dir;
  write_file(dir.path() / "conversations", "not a directory");
  ::testing::internal::CaptureStderr();
  auto store = Store::open(dir.path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(store);
  // A file named conversations blocks the directory, and the log stops after its first line, with
  // no ready.
  EXPECT_EQ(store.error(), "Failed to create conversations directory: File exists (os error 17)");
  EXPECT_EQ(log, "[store] initializing at: " + dir.path().string() + "\n");

  write_file(dir.path() / "file", "x");
  ::testing::internal::CaptureStderr();
  // A regular file in the path makes creating the data directory itself fail with error 20.
  auto nested = Store::open(dir.path() / "file" / "data");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "Failed to create data directory: Not a directory (os error 20)");
}

TEST(StoreOpen, EmptyPathUsesTheWorkingDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  ::testing::internal::CaptureStderr();
  auto store = Store::open({});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The working directory is restored before any ASSERT can end the test early.
  fs::current_path(old);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(log, "[store] initializing at: \n[store] ready\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "conversations"));
  // Paths stay relative to the working directory rather than being made absolute, and the log
  // shows the empty path as nothing.
  EXPECT_EQ(store->conversations_dir, fs::path("conversations"));
  EXPECT_EQ(store->settings_path, fs::path("settings.json"));
}

}  // namespace
}  // namespace zelka
