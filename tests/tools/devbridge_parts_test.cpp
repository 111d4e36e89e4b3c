// The dev bridge's pieces without a process: its command line, the framing of
// server-sent events and the fan-out of events to followers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_stream.h"
#include "options.h"
#include "support/temp_dir.h"
#include "test_hooks.h"

namespace zelka::devbridge {
namespace {

using namespace std::chrono_literals;

// Wraps parse_options so each case can pass a braced list of arguments.
Result<Options> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(DevbridgeOptions, ReadsEveryFlagInBothSpellings) {
  const std::string digest(64, 'c');
  struct Case {
    std::vector<std::string_view> args;
    std::uint16_t port;
    std::optional<std::string> base;
    std::optional<std::string> sha;
    long delay_ms;
  };
  // Each case sets one flag, in either the "--flag value" or the "--flag=value" form; an unset
  // port is 0, an unset delay is 0 and unset strings are nullopt.
  const Case cases[] = {
      {{"--data-dir", "/d"}, 0, std::nullopt, std::nullopt, 0},
      {{"--data-dir=/d", "--port=8123"}, 8123, std::nullopt, std::nullopt, 0},
      {{"--port", "65535", "--data-dir", "/d"}, 65535, std::nullopt, std::nullopt, 0},
      {{"--data-dir", "/d", "--download-base", "http://127.0.0.1:9411"}, 0, "http://127.0.0.1:9411", std::nullopt, 0},
      // Trailing slashes go: the download paths are appended as they are.
      {{"--data-dir", "/d", "--download-base=https://files.example//"}, 0, "https://files.example", std::nullopt, 0},
      {{"--data-dir", "/d", "--sidecar-sha256", digest}, 0, std::nullopt, digest, 0},
      {{"--data-dir", "/d", "--setup-status-delay-ms", "1500"}, 0, std::nullopt, std::nullopt, 1500},
  };
  // Every case also carries --data-dir /d in one of the two forms, and that value is checked each
  // time.
  for (const Case& c : cases) {
    auto options = parse(c.args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->data_dir, std::filesystem::path("/d"));
    EXPECT_EQ(options->download_base, c.base);
    EXPECT_EQ(options->sidecar_sha256, c.sha);
    // setup_status_delay counts milliseconds: 1500 on the command line is a count of 1500 here.
    EXPECT_EQ(options->setup_status_delay.count(), c.delay_ms);
    EXPECT_FALSE(options->show_help);
  }
}

TEST(DevbridgeOptions, ARelativeDataDirBecomesAbsolute) {
  auto options = parse({"--data-dir", "some/dir"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->data_dir.is_absolute());
  // A relative value is resolved against the working directory at parse time.
  EXPECT_EQ(options->data_dir, std::filesystem::current_path() / "some/dir");
}

TEST(DevbridgeOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // A missing data directory is reported even when the other flags are valid, as with "--port 1".
  // The port takes only 0 to 65535, so "65536", "-1" and an empty value all fail. A download base
  // must be a bare http or https scheme and host, with no path, no user and a host present.
  const Case cases[] = {
      {{}, "--data-dir is required"},
      {{"--port", "1"}, "--data-dir is required"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--data-dir", ""}, "--data-dir needs a directory"},
      {{"--data-dir", "/d", "--port", "65536"}, "--port needs a number from 0 to 65535, not \"65536\""},
      {{"--data-dir", "/d", "--port", "-1"}, "--port needs a number from 0 to 65535, not \"-1\""},
      {{"--data-dir", "/d", "--port="}, "--port needs a number from 0 to 65535, not \"\""},
      {{"--data-dir", "/d", "--download-base", "ftp://h"},
       "--download-base needs an http:// or https:// address, not \"ftp://h\""},
      {{"--data-dir", "/d", "--download-base", "http://h/files"},
       "--download-base takes a scheme and host only (like http://127.0.0.1:9411), not \"http://h/files\""},
      {{"--data-dir", "/d", "--download-base", "http://user@h"},
       "--download-base takes a scheme and host only (like http://127.0.0.1:9411), not \"http://user@h\""},
      {{"--data-dir", "/d", "--download-base", "http://"},
       "--download-base takes a scheme and host only (like http://127.0.0.1:9411), not \"http://\""},
      {{"--data-dir", "/d", "--sidecar-sha256", "abc"}, "--sidecar-sha256 needs 64 hex digits, not \"abc\""},
      {{"--data-dir", "/d", "--setup-status-delay-ms", "60001"},
       "--setup-status-delay-ms needs a number from 0 to 60000, not \"60001\""},
      {{"--data-dir", "/d", "--verbose"}, "unknown argument \"--verbose\""},
      {{"--data-dir", "/d", "extra"}, "unknown argument \"extra\""},
  };
  for (const Case& c : cases) {
    auto options = parse(c.args);
    // An empty case has no last argument, so "(nothing)" is printed in its place.
    ASSERT_FALSE(options) << "accepted: " << (c.args.empty() ? "(nothing)" : c.args.back());
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(DevbridgeOptions, HookScriptsAreKeptInTheirOrder) {
  // --serve-hooks may repeat, in both forms; the paths are kept as given, relative ones included.
  auto options = parse({"--data-dir", "/d", "--serve-hooks", "a.js", "--serve-hooks=/x/b.js"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->serve_hooks, (std::vector<std::filesystem::path>{"a.js", "/x/b.js"}));
  EXPECT_TRUE(parse({"--data-dir", "/d"})->serve_hooks.empty());
  // An empty value and a missing value give different errors.
  EXPECT_EQ(parse({"--data-dir", "/d", "--serve-hooks="}).error(), "--serve-hooks needs a file");
  EXPECT_EQ(parse({"--data-dir", "/d", "--serve-hooks"}).error(), "--serve-hooks needs a value");
}

TEST(TestHooks, TheTagComesBeforeEveryScriptOfThePageAndAfterTheDoctype) {
  const std::string tag = "<script src=\"/__zelka-test-hooks.js\"></script>";
  struct Case {
    std::string html;
    std::string expected;
  };
  // The tag goes right after the opening head tag, matched in any case and with attributes.
  // Without a head it goes after the html tag, without that after the doctype, and otherwise at
  // the very start; an empty page becomes the tag alone.
  const Case cases[] = {
      {"<!doctype html>\n<html lang=\"en\">\n\t<head>\n<script>x</script></head>",
       "<!doctype html>\n<html lang=\"en\">\n\t<head>" + tag + "\n<script>x</script></head>"},
      {"<HTML><HEAD data-x=\"1\"><title>t</title>", "<HTML><HEAD data-x=\"1\">" + tag + "<title>t</title>"},
      // A <header> is not the head; without a head the tag follows <html>.
      {"<!DOCTYPE html><html><header>h</header>", "<!DOCTYPE html><html>" + tag + "<header>h</header>"},
      {"<!doctype html><p>x", "<!doctype html>" + tag + "<p>x"},
      {"<p>x", tag + "<p>x"},
      {"", tag},
      // An unclosed start tag is no place to write into.
      {"<head", tag + "<head"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_test_hooks_tag(c.html), c.expected) << c.html;
}

TEST(TestHooks, FilesAreJoinedInOrderAsSeparateStatements) {
  using testing::TempDir;
  using testing::write_file;
  TempDir dir;
  write_file(dir / "a.js", "window.a = 1");
  write_file(dir / "b.js", "(() => {})()\n");
  const std::vector<std::filesystem::path> files{dir / "a.js", dir / "b.js"};
  auto script = load_test_hooks(files);
  ASSERT_TRUE(script) << script.error();
  // Each file is followed by "\n;\n" whether or not it ends in a newline. So "window.a = 1"
  // becomes "window.a = 1\n;\n" and "(() => {})()\n" becomes "(() => {})()\n\n;\n", and a file
  // without a closing semicolon cannot run into the next one.
  EXPECT_EQ(*script, "window.a = 1\n;\n(() => {})()\n\n;\n");

  const std::vector<std::filesystem::path> missing{dir / "a.js", dir / "gone.js"};
  auto failed = load_test_hooks(missing);
  ASSERT_FALSE(failed);
  // A file that cannot be read fails the whole load, and the error starts with the flag and that
  // file's path.
  EXPECT_TRUE(failed.error().starts_with("--serve-hooks " + (dir / "gone.js").string() + ": ")) << failed.error();
}

// --help and -h parse alone, without --data-dir.
TEST(DevbridgeOptions, HelpNeedsNothingElse) {
  for (std::string_view flag : {"--help", "-h"}) {
    auto options = parse({flag});
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->show_help);
  }
  EXPECT_NE(usage_text().find("--data-dir DIR"), std::string::npos);
}

TEST(ServerSentEvents, FramesCarryTheNameAndEveryLineOfThePayload) {
  struct Case {
    std::string_view event;
    std::string_view payload;
    std::optional<std::string> frame;
  };
  // Each line of the payload gets its own "data: " line, with LF, CRLF and a lone CR all ending a
  // line. An empty payload still gives one empty data line, and every frame ends with a blank
  // line.
  const Case cases[] = {
      {"model-download-progress", R"({"downloaded":5,"percent":1,"total":500})",
       "event: model-download-progress\ndata: {\"downloaded\":5,\"percent\":1,\"total\":500}\n\n"},
      {"a", "null", "event: a\ndata: null\n\n"},
      {"a", "", "event: a\ndata: \n\n"},
      // A payload written over several lines stays one event.
      {"a", "{\n\"x\": 1\n}", "event: a\ndata: {\ndata: \"x\": 1\ndata: }\n\n"},
      {"a", "[1,\r\n2,\r3]", "event: a\ndata: [1,\ndata: 2,\ndata: 3]\n\n"},
      // A name that would end the line early would let a payload forge events.
      {"a\ndata: x", "1", std::nullopt},
      {"a\r", "1", std::nullopt},
      {"", "1", std::nullopt},
  };
  // A name that is empty or holds CR or LF gives nullopt instead of a frame.
  for (const Case& c : cases) EXPECT_EQ(sse_frame(c.event, c.payload), c.frame) << c.event;
}

TEST(EventHub, EveryFollowerGetsEveryLaterEventInOrder) {
  EventHub hub;
  // With no followers, deliver still returns true.
  EXPECT_TRUE(hub.deliver("before", "0"));  // nobody follows yet: goes nowhere
  auto first = hub.follow();
  auto second = hub.follow();
  EXPECT_EQ(hub.follower_count(), 2u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(hub.deliver("n", std::to_string(i)));
  // deliver returns false when the name cannot be framed, and no follower receives anything.
  EXPECT_FALSE(hub.deliver("bad\nname", "4"));

  for (auto* follower : {first.get(), second.get()}) {
    for (int i = 1; i <= 3; ++i) {
      // next(0ms) returns at once, with a queued frame or with kIdle when the queue is empty.
      auto next = follower->next(0ms);
      ASSERT_EQ(next.status, EventHub::Follower::Status::kFrame);
      EXPECT_EQ(next.frame, "event: n\ndata: " + std::to_string(i) + "\n\n");
    }
    EXPECT_EQ(follower->next(0ms).status, EventHub::Follower::Status::kIdle);
  }
}

TEST(EventHub, AFollowerThatGoesAwayLeavesNothingBehind) {
  EventHub hub;
  {
    auto gone = hub.follow();
    hub.deliver("x", "1");
    EXPECT_EQ(hub.follower_count(), 1u);
  }
  // Destroying a follower removes it from the hub.
  EXPECT_EQ(hub.follower_count(), 0u);
  // Publishing with nobody there holds nothing either.
  for (int i = 0; i < 10; ++i) hub.deliver("x", "1");
  auto late = hub.follow();
  // A follower receives only events delivered after it started following.
  EXPECT_EQ(late->next(0ms).status, EventHub::Follower::Status::kIdle);
}

TEST(EventHub, AFollowerThatStopsReadingIsCutOffNotHeldWithoutBound) {
  EventHub hub;
  auto stuck = hub.follow();
  auto reading = hub.follow();
  // The reading follower drains each frame, while the stuck one keeps all kMaxQueuedFrames frames
  // queued.
  for (std::size_t i = 0; i < EventHub::kMaxQueuedFrames; ++i) {
    hub.deliver("x", "1");
    ASSERT_EQ(reading->next(0ms).status, EventHub::Follower::Status::kFrame);
  }
  hub.deliver("x", "overflow");
  // One frame past the bound ends the stuck follower outright: its queued frames are dropped, and
  // it reports kEnded instead of a frame.
  EXPECT_EQ(stuck->next(0ms).status, EventHub::Follower::Status::kEnded);
  // The reader keeps its stream.
  auto next = reading->next(0ms);
  ASSERT_EQ(next.status, EventHub::Follower::Status::kFrame);
  EXPECT_EQ(next.frame, "event: x\ndata: overflow\n\n");
}

TEST(EventHub, CloseEndsWaitingAndLaterFollowersAfterWhatWasQueued) {
  EventHub hub;
  auto queued = hub.follow();
  hub.deliver("x", "1");
  auto waiting = hub.follow();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    hub.close();
  });
  // Bounded only against a hang; the close wakes it long before.
  EXPECT_EQ(waiting->next(60s).status, EventHub::Follower::Status::kEnded);
  closer.join();
  // Frames queued before close are still handed out, and then the follower reports kEnded.
  EXPECT_EQ(queued->next(0ms).status, EventHub::Follower::Status::kFrame);
  EXPECT_EQ(queued->next(0ms).status, EventHub::Follower::Status::kEnded);
  // A follower made after close has already ended.
  EXPECT_EQ(hub.follow()->next(0ms).status, EventHub::Follower::Status::kEnded);
}

TEST(EventHub, FollowersMayOutliveTheHub) {
  std::unique_ptr<EventHub::Follower> follower;
  {
    EventHub hub;
    follower = hub.follow();
    hub.deliver("x", "1");
  }
  // Destroying the hub ends its followers as close does; each follower keeps its queue and hands
  // out the queued frames first.
  EXPECT_EQ(follower->next(0ms).status, EventHub::Follower::Status::kFrame);
  EXPECT_EQ(follower->next(0ms).status, EventHub::Follower::Status::kEnded);
}

}  // namespace
}  // namespace zelka::devbridge
