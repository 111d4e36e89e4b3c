/*
 * Tests start-up, run either through the harness's setup or through setup_app directly. They cover
 * which API key is chosen, the removal of stale temporary and partial-download files from the data
 * directory, the creation of the conversations directory, and the fallback to the working
 * directory when no data directory can be found. Each CoreHarness has its own data directory and
 * exposes shared state, the current key and the store, each read through lock(). Tests check the
 * exact stderr log lines and the error text returned when start-up fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app_core/core_app.h"
#include "app_core/startup.h"
#include "core_harness.h"

namespace zelka {
namespace {

using testing::CoreHarness;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string key_of(CoreHarness& h) { return **h.state().current_api_key.lock(); }

// A stored api_key wins only when it is a non-empty string. An empty or non-string value, a
// missing key or an unreadable file falls back to the environment key, and the store is set up in
// every case.
TEST(Setup, KeyRules) {
  struct Case {
    std::string env_key;
    std::optional<std::string> settings;  // file content
    std::string expected;
  };
  const Case cases[] = {
      {"env-key", std::nullopt, "env-key"},
      {"env-key", R"({"other":"x"})", "env-key"},
      {"env-key", R"({"api_key":""})", "env-key"},
      {"", R"({"api_key":""})", ""},
      {"env-key", R"({"api_key":"stored"})", "stored"},
      {"", R"({"api_key":"stored"})", "stored"},
      {"env-key", R"({"api_key":5})", "env-key"},
      {"env-key", "not json", "env-key"},
  };
  for (const auto& c : cases) {
    CoreHarness h(c.env_key);
    if (c.settings) {
      fs::create_directories(h.data_dir());
      write_file(h.data_dir() / "settings.json", *c.settings);
    }
    h.setup();
    EXPECT_EQ(key_of(h), c.expected) << (c.settings ? *c.settings : "no settings");
    EXPECT_TRUE(h.state().store.lock().value()->has_value());
  }
}

// Sets a path's modification time `age` in the past, without following a link.
void age_by(const fs::path& p, std::chrono::seconds age) {
  // Both entries, access and modification time, get whole seconds of now minus age. The
  // nanoseconds stay zero from the initializer.
  timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(Setup, LeftoversOfAKilledProcessAreRemoved) {
  // What a process killed during a replacement or a download leaves behind,
  // and its neighbours. Only plain files that nobody has written for a while
  // go: a second copy of the program may be writing a young one, and a link or
  // a directory is never followed nor removed.
  using namespace std::chrono_literals;
  enum class Kind { kFile, kDirectory, kLinkToFile, kLinkToDirectory };
  const struct {
    std::string path;  // in the data directory
    Kind kind;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {"conversations/.abc.json.tmp-0123456789abcdef", Kind::kFile, 3600s, true},
      {"conversations/.abc.json.tmp-fedcba9876543210", Kind::kFile, 11 * 60s, true},
      {"conversations/." + std::string(233, 'l') + ".tmp-00000000000000ff", Kind::kFile, 3600s, true},
      {".settings.json.tmp-0123456789abcdef", Kind::kFile, 3600s, true},
      {"desktop.litertlm.part", Kind::kFile, 3600s, true},
      {"litert-sidecar.part", Kind::kFile, 3600s, true},
      {"my-sidecar.part", Kind::kFile, 3600s, true},
      // Young: another copy may be writing it.
      {"conversations/.young.json.tmp-0123456789abcdef", Kind::kFile, 5s, false},
      {".settings.json.tmp-1123456789abcdef", Kind::kFile, 60s, false},
      {"desktop.litertlm.part", Kind::kFile, 0s, false},
      // Not ours to remove.
      {"conversations/.abc.json.tmp-0123456789abcdef", Kind::kDirectory, 3600s, false},
      {"conversations/.abc.json.tmp-0123456789abcdee", Kind::kLinkToFile, 3600s, false},
      {".settings.json.tmp-2123456789abcdef", Kind::kLinkToDirectory, 3600s, false},
      {"desktop.litertlm.part", Kind::kLinkToFile, 3600s, false},
      {"litert-sidecar.part", Kind::kDirectory, 3600s, false},
      {"conversations/abc.json", Kind::kFile, 3600s, false},
      {"conversations/.abc.json.tmp-0123", Kind::kFile, 3600s, false},
      {"conversations/abc.part", Kind::kFile, 3600s, false},
      {"conversations/sub/.abc.json.tmp-0123456789abcdef", Kind::kFile, 3600s, false},
      {".part", Kind::kFile, 3600s, false},
      {"desktop.litertlm", Kind::kFile, 3600s, false},
      {"settings.json", Kind::kFile, 3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CoreHarness h;
    const fs::path dir = h.data_dir();
    fs::create_directories(dir / "conversations");
    // What the links point at, outside the data directory.
    const fs::path outside = dir.parent_path() / "outside";
    fs::create_directories(outside / "inside");
    write_file(outside / "precious", "keep");
    const fs::path p = dir / c.path;
    fs::create_directories(p.parent_path());
    switch (c.kind) {
      case Kind::kFile: write_file(p, "leftover"); break;
      case Kind::kDirectory:
        fs::create_directories(p);
        write_file(p / "inner", "x");
        break;
      case Kind::kLinkToFile: fs::create_symlink(outside / "precious", p); break;
      case Kind::kLinkToDirectory: fs::create_symlink(outside / "inside", p); break;
    }
    // The target is aged as well, so an old link to an old file is still kept only because it is a
    // link.
    age_by(outside / "precious", c.age);
    age_by(p, c.age);

    h.setup();

    struct stat st {};
    // lstat looks at the path itself, so a kept link counts as present even where its target is a
    // directory.
    EXPECT_EQ(::lstat(p.c_str(), &st) != 0, c.removed);
    EXPECT_EQ(read_file(outside / "precious"), "keep");
    EXPECT_TRUE(fs::is_directory(outside / "inside"));
    if (c.kind == Kind::kDirectory) {
      EXPECT_EQ(read_file(p / "inner"), "x");
    }
  }
}

// Setup on existing directories leaves their files untouched and logs exactly two lines.
TEST(Setup, ExistingDirectoriesAreKept) {
  CoreHarness h;
  fs::create_directories(h.conversations_dir());
  write_file(h.conversations_dir() / "x.json", "keep");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(h.app()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[store] initializing at: " + h.data_dir().string() + "\n[store] ready\n");
  EXPECT_EQ(read_file(h.conversations_dir() / "x.json"), "keep");
}

// A plain file where the conversations directory should be makes its creation fail with EEXIST
// (17), and the store stays empty.
TEST(Setup, AFileNamedConversationsStopsStartUp) {
  CoreHarness h;
  fs::create_directories(h.data_dir());
  write_file(h.data_dir() / "conversations", "file");
  ::testing::internal::CaptureStderr();
  auto r = setup_app(h.app());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to initialize local storage: Failed to create conversations directory: File exists (os error 17)");
  EXPECT_FALSE(h.state().store.lock().value()->has_value());
}

// With no resolvable data directory, the logged path is empty and conversations are created
// relative to the working directory.
TEST(Setup, UnresolvableDataDirectoryUsesTheWorkingDirectory) {
  testing::TempDir cwd;
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  CoreHarness h("", /*resolvable=*/false);
  ::testing::internal::CaptureStderr();
  auto r = setup_app(h.app());
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto created = h.call("create_conversation");
  // The old working directory is restored before any ASSERT, so a failure here cannot leave later
  // tests running in the temporary directory.
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log, "[store] initializing at: \n[store] ready\n");
  ASSERT_TRUE(created.ok) << created.json_or_error;
  const std::string id = nlohmann::json::parse(created.json_or_error)["id"];
  EXPECT_TRUE(fs::exists(cwd.path() / "conversations" / (id + ".json")));
}

// An unset or empty variable gives an empty key, and so does invalid UTF-8, while valid multi-byte
// UTF-8 is returned unchanged. The variable is unset at the end so later tests do not see it.
TEST(Setup, KeyFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, ""}, {"", ""}, {"sk-123", "sk-123"}, {"bad\xFFutf8", ""}, {"caf\xC3\xA9", "caf\xC3\xA9"}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZELKA_API_KEY", c.value, 1);
    } else {
      ::unsetenv("ZELKA_API_KEY");
    }
    EXPECT_EQ(api_key_from_environment(), c.expected);
  }
  ::unsetenv("ZELKA_API_KEY");
}

}  // namespace
}  // namespace zelka
