// The setup-file status commands and the checks of download_setup_file that
// happen before any download starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core_harness.h"
#include "download_support.h"
#include "setup/setup_files.h"

namespace zelka {
namespace {

using json = nlohmann::json;
using testing::CoreHarness;
using testing::write_file;
namespace fs = std::filesystem;

// Writes the file empty first so resize_file has a file to extend; make_file(p, 3145728) gives a
// file whose reported size is exactly 3145728 bytes, which the status commands show as 3.0.
void make_file(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  // Sparse: the length is what counts, not the blocks.
  fs::resize_file(path, size);
}

// Checks size_in_mib both as a double and as the JSON text it becomes. Each case divides bytes by
// 1048576 and rounds to one decimal: 52429 / 1048576 = 0.0500002 rounds up to 0.1, while 52428
// gives 0.0499992 and rounds down to 0.0.
TEST(SetupFiles, SizeInMibRoundsToOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    double mib;
    // The dumped form keeps a trailing ".0" on whole values, so 3.0 must go out as "3.0" and not
    // "3".
    std::string text;  // as it goes out in JSON
  };
  // 1310720 bytes is exactly 1.25 and is expected as 1.3, which rules out rounding a tie to even
  // (that would give 1.2). 3145727 is one byte short of 3 MiB and still rounds to 3.0. 5 << 30 is
  // 5120 MiB exactly.
  const Case cases[] = {
      {0, 0.0, "0.0"},       {1, 0.0, "0.0"},       {52428, 0.0, "0.0"},  // 0.04999... MiB
      {52429, 0.1, "0.1"},                                                // 0.05000... MiB
      {262144, 0.3, "0.3"},                                               // 0.25 MiB: a half goes away from zero
      {1310720, 1.3, "1.3"},                                              // 1.25 MiB
      {1572864, 1.5, "1.5"}, {3145728, 3.0, "3.0"}, {3145727, 3.0, "3.0"}, {std::uint64_t{5} << 30, 5120.0, "5120.0"},
  };
  for (const Case& c : cases) {
    // The comparison is exact, so size_in_mib must return the very double that the literal 0.1 or
    // 1.3 denotes, not a value a few units in the last place away.
    EXPECT_EQ(size_in_mib(c.bytes), c.mib) << c.bytes;
    // json(...).dump() is the serialization the status answers carry, so this fixes the text form
    // as well as the value.
    EXPECT_EQ(json(size_in_mib(c.bytes)).dump(), c.text) << c.bytes;
  }
}

// Each case fills a fresh data directory, runs both status commands and compares their whole JSON
// text. Key order (sorted here) is therefore part of what is checked, and so is whether a size
// field is present at all.
TEST(SetupFiles, StatusReportsPresenceAndSizes) {
  struct Case {
    std::string name;
    // prepare receives the harness's data directory and lays down whatever files or links the case
    // needs before any command runs.
    std::function<void(const fs::path&)> prepare;
    std::string setup_status;
    std::string model_status;
  };
  // A size field appears only when the matching exists flag is true. "ready" is true only when
  // both files exist, as "both" against "empty model only" shows. The model status carries the
  // filename desktop.litertlm in every case.
  const Case cases[] = {
      {"neither", [](const fs::path&) {}, R"({"model_exists":false,"ready":false,"sidecar_exists":false})",
       R"({"exists":false,"filename":"desktop.litertlm"})"},
      {"both",
       [](const fs::path& d) {
         // 3145728 bytes is 3 MiB and 1572864 is 1.5 MiB, matching the 3.0 and 1.5 in the expected
         // text.
         make_file(d / "desktop.litertlm", 3145728);
         make_file(d / "litert-sidecar", 1572864);
       },
       R"({"model_exists":true,"model_size_mb":3.0,"ready":true,"sidecar_exists":true,"sidecar_size_mb":1.5})",
       R"({"exists":true,"filename":"desktop.litertlm","size_bytes":3145728,"size_mb":3.0})"},
      {"empty model only", [](const fs::path& d) { make_file(d / "desktop.litertlm", 0); },
       R"({"model_exists":true,"model_size_mb":0.0,"ready":false,"sidecar_exists":false})",
       R"({"exists":true,"filename":"desktop.litertlm","size_bytes":0,"size_mb":0.0})"},
      {"a directory counts as the executable", [](const fs::path& d) { fs::create_directories(d / "litert-sidecar"); },
       R"({"model_exists":false,"ready":false,"sidecar_exists":true,"sidecar_size_mb":0.0})",
       R"({"exists":false,"filename":"desktop.litertlm"})"},
      {"links are followed",
       [](const fs::path& d) {
         // The model name is a link to a real 1.5 MiB file, and the expected sizes are those of
         // the target, not of the link.
         make_file(d / "real-model", 1572864);
         fs::create_symlink(d / "real-model", d / "desktop.litertlm");
         // This link points at a path that is never created; the expected text reports the sidecar
         // as absent, so a dangling link counts as missing.
         fs::create_symlink(d / "nowhere", d / "litert-sidecar");
       },
       R"({"model_exists":true,"model_size_mb":1.5,"ready":false,"sidecar_exists":false})",
       R"({"exists":true,"filename":"desktop.litertlm","size_bytes":1572864,"size_mb":1.5})"},
      {"other names are not looked at",
       [](const fs::path& d) {
         // These names only resemble the expected ones, one with an extra suffix and one with a
         // prefix, and neither may count as present.
         make_file(d / "desktop.litertlm.part", 10);
         make_file(d / "my-sidecar", 10);
       },
       R"({"model_exists":false,"ready":false,"sidecar_exists":false})",
       R"({"exists":false,"filename":"desktop.litertlm"})"},
  };
  for (const Case& c : cases) {
    // A new harness per case keeps one case's files out of the next.
    CoreHarness h;
    // The harness leaves the data directory uncreated (the refused-download test depends on that),
    // so it is made here before prepare writes into it.
    fs::create_directories(h.data_dir());
    c.prepare(h.data_dir());
    auto setup = h.call("get_setup_status");
    // ASSERT stops this case before the text comparison when the command failed; the streamed
    // message names the case and shows the error.
    ASSERT_TRUE(setup.ok) << c.name << ": " << setup.json_or_error;
    EXPECT_EQ(setup.json_or_error, c.setup_status) << c.name;
    auto model = h.call("get_model_status");
    ASSERT_TRUE(model.ok) << c.name << ": " << model.json_or_error;
    EXPECT_EQ(model.json_or_error, c.model_status) << c.name;
    // Waits for background work started by the commands to let go of the harness before h is
    // destroyed at the end of the loop body.
    testing::wait_until_tasks_let_go(h);
  }
}

// A harness built with an empty path that cannot be resolved has no data directory. Both status
// commands must then fail with the same message rather than report missing files.
TEST(SetupFiles, NoDataDirectoryIsAnError) {
  CoreHarness h("", /*resolvable=*/false);
  for (const char* command : {"get_setup_status", "get_model_status"}) {
    auto a = h.call(command);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.json_or_error, "Failed to get app data dir: unknown path") << command;
  }
  testing::wait_until_tasks_let_go(h);
}

TEST(SetupFiles, ChoosingAFileBuildsItsUrl) {
  struct Case {
    std::string key;
    std::optional<std::string> name;
    std::string file_name;  // empty: refused
    std::string url;        // or the refusal
  };
  const std::string base = "https://downloads.example";
  // For "model" any name is dropped, even a path-like one. For "sidecar" the given name is used.
  // Space, '+', '?', '#', '%' and each UTF-8 byte are percent-encoded, while letters, digits and
  // "~_-." stay as they are. "..." is accepted, but "." and "..", a slash, an empty name and an
  // embedded NUL are refused. Keys must match exactly: a different case or a trailing space is an
  // invalid key.
  const Case cases[] = {
      {"model", std::nullopt, "desktop.litertlm", "https://downloads.example/models/desktop.litertlm"},
      {"model", "ignored/../x", "desktop.litertlm", "https://downloads.example/models/desktop.litertlm"},
      {"sidecar", std::nullopt, "litert-sidecar", "https://downloads.example/sidecar/linux/litert-sidecar"},
      {"sidecar", "a~b_c-d.E9", "a~b_c-d.E9", "https://downloads.example/sidecar/linux/a~b_c-d.E9"},
      {"sidecar", "my tool+1?#%", "my tool+1?#%", "https://downloads.example/sidecar/linux/my%20tool%2B1%3F%23%25"},
      {"sidecar", "caf\xC3\xA9", "caf\xC3\xA9", "https://downloads.example/sidecar/linux/caf%C3%A9"},
      {"sidecar", "...", "...", "https://downloads.example/sidecar/linux/..."},
      {"sidecar", "a/b", "", std::string(kInvalidFileName)},
      {"sidecar", "/abs", "", std::string(kInvalidFileName)},
      {"sidecar", "", "", std::string(kInvalidFileName)},
      {"sidecar", ".", "", std::string(kInvalidFileName)},
      {"sidecar", "..", "", std::string(kInvalidFileName)},
      {"sidecar", std::string("a\0b", 3), "", std::string(kInvalidFileName)},
      {"Model", std::nullopt, "", std::string(kInvalidFileKey)},
      {"SIDECAR", std::nullopt, "", std::string(kInvalidFileKey)},
      {"model ", std::nullopt, "", std::string(kInvalidFileKey)},
      {"", std::nullopt, "", std::string(kInvalidFileKey)},
  };
  for (const Case& c : cases) {
    // choice converts to false on refusal, and then error() gives the message; on success, ->
    // reaches file_key, file_name and url.
    auto choice = choose_setup_file(c.key, c.name, base);
    if (c.file_name.empty()) {
      ASSERT_FALSE(choice) << c.key;
      EXPECT_EQ(choice.error(), c.url) << c.key;
      continue;
    }
    // gtest evaluates a streamed failure message only when the assertion fails, so choice.error()
    // is read only when choice holds an error.
    ASSERT_TRUE(choice) << c.key << ": " << choice.error();
    // The returned key is the one passed in, which is only reached after it matched exactly.
    EXPECT_EQ(choice->file_key, c.key);
    EXPECT_EQ(choice->file_name, c.file_name);
    EXPECT_EQ(choice->url, c.url);
  }
}

// Each argument set must be refused before any download begins. The answer is an error, no events
// are sent, no key is left active, and the data directory is not even created.
TEST(SetupFiles, RefusedDownloadRequestsStartNothing) {
  struct Case {
    json args;
    std::string error;
  };
  // Refusals come in two shapes. Key and name refusals come from the setup code. "invalid args"
  // messages name the field and command when a key is missing or has the wrong JSON type. A
  // non-string filename is reported against `filename`, not `fileKey`.
  const Case cases[] = {
      {{{"fileKey", "Model"}}, "Invalid file_key. Use 'model' or 'sidecar'."},
      {{{"fileKey", "models"}, {"filename", nullptr}}, "Invalid file_key. Use 'model' or 'sidecar'."},
      {{{"fileKey", "sidecar"}, {"filename", "../litert-sidecar"}}, std::string(kInvalidFileName)},
      {{{"fileKey", "sidecar"}, {"filename", ""}}, std::string(kInvalidFileName)},
      {{{"fileKey", "sidecar"}, {"filename", ".."}}, std::string(kInvalidFileName)},
      {json::object(),
       "invalid args `fileKey` for command `download_setup_file`: command download_setup_file missing required key "
       "fileKey"},
      {{{"fileKey", 1}},
       "invalid args `fileKey` for command `download_setup_file`: invalid type: integer `1`, expected a string"},
      {{{"fileKey", "sidecar"}, {"filename", 7}},
       "invalid args `filename` for command `download_setup_file`: invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    CoreHarness h;
    auto a = h.call("download_setup_file", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.json_or_error, c.error) << c.args.dump();
    // Waits for background tasks before the event check, so an event sent late would still be
    // caught by the empty check below.
    testing::wait_until_tasks_let_go(h);
    EXPECT_TRUE(h.events().empty()) << c.args.dump();
    EXPECT_TRUE(testing::no_key_active(h));
    // This harness never creates the data directory, so its absence shows the refused request
    // wrote nothing to disk.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir()));
  }
}

}  // namespace
}  // namespace zelka
