// download_file against real HTTP servers on loopback: what lands on disk,
// which events the page sees, and how every kind of failure ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core_harness.h"
#include "download_support.h"
#include "servers.h"
#include "setup/downloads.h"
#include "setup/setup_files.h"
#include "setup/sha256.h"
#include "util/os_error.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::CoreHarness;
using testing::events_of;
using testing::exists_no_follow;
using testing::HttplibServer;
using testing::mode_of;
using testing::pattern;
using testing::RawServer;
using testing::read_file;
using testing::Release;
using testing::send_all;
using testing::wait_for;
using testing::write_file;
namespace fs = std::filesystem;

// Response head for a 1,000-byte octet-stream body; callers append the body bytes themselves, all
// at once or in pieces.
constexpr std::string_view kOctetHead1000 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n";

// Generous, so a loaded test machine never trips it by accident; the stall
// cases shorten it to one second.
DownloadOptions quick_options() { return DownloadOptions{.read_timeout = 30s}; }
// The failure table expects "1 s" in the time-out messages, which matches this value.
constexpr auto kStallTimeout = 1s;

// Maps the "sidecar" key to the sidecar file name and every other key to the model file name, so
// the failure table can derive the target and ".part" paths from the key alone.
std::string file_name_of(std::string_view key) {
  return std::string(key == kSidecarFileKey ? kSidecarFileName : kModelFileName);
}

// Builds the exact payload text the page is expected to receive, with keys in this order and no
// spaces; for example (290, 28, 1000) gives {"downloaded":290,"percent":28,"total":1000}.
std::string progress_json(std::uint64_t downloaded, std::uint32_t percent, std::uint64_t total) {
  return fmt::format(R"({{"downloaded":{},"percent":{},"total":{}}})", downloaded, percent, total);
}

// Routes that every test may use.
class Service {
 public:
  // Routes are registered before start(), so they serve from the first request onward.
  Service() {
    auto& r = server_.routes();
    r.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(file_, "application/octet-stream");
    });
    r.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    r.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      // Each hop lowers the count by one until 1 points at /file, so /redirect/3 goes through
      // /redirect/2 and /redirect/1 and is answered after three 302s.
      res.set_redirect(left <= 1 ? "/file" : fmt::format("/redirect/{}", left - 1), 302);
    });
    server_.start();
  }

  HttplibServer& server() { return server_; }
  httplib::Server& routes() { return server_.routes(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  const std::string& file() const { return file_; }
  const std::string& big() const { return big_; }

 private:
  std::string file_ = pattern(1000);
  // 3 << 20 is 3,145,728 bytes, and seed 11 makes its bytes differ from file_ at equal offsets.
  std::string big_ = pattern(std::size_t{3} << 20, 11);  // larger than the write buffer
  HttplibServer server_;
};

// ------------------------------------------------------------ success

TEST(Download, CompletesReplacesAnEarlierFileAndReportsDone) {
  CoreHarness h;
  Service service;
  // The directory must exist before the earlier target and the stale ".part" can be written into
  // it.
  fs::create_directories(h.data_dir());
  const fs::path target = h.data_dir() / kModelFileName;
  write_file(target, "earlier");
  // A ".part" left by a run that was cut off is emptied, not appended to.
  write_file(h.data_dir() / "desktop.litertlm.part", std::string(5000, 'z'));

  // /big is used so the body spans many reads and produces a long run of progress events.
  auto done = download_file(*h.app(), "model", kModelFileName, service.url("/big"), quick_options());
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(read_file(target), service.big());
  // lstat is used, so even a leftover symlink named ".part" would count as present.
  EXPECT_FALSE(exists_no_follow(h.data_dir() / "desktop.litertlm.part"));
  // The model is data: it keeps the permissions it was created with.
  EXPECT_EQ(mode_of(target) & 0111, 0u);

  const auto ev = events_of(h, "model");
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_TRUE(ev.other.empty());
  ASSERT_EQ(ev.done_text.size(), 1u);
  // nlohmann orders object keys alphabetically and dumps without spaces, so this and the next
  // check both pin the text to path first, then size.
  EXPECT_EQ(ev.done_text[0], json({{"path", target.string()}, {"size", service.big().size()}}).dump());
  EXPECT_EQ(ev.done_text[0], fmt::format(R"({{"path":"{}","size":{}}})", target.string(), service.big().size()));
  EXPECT_EQ(ev.names.back(), "model-download-done");
  // Percent only rises, each event carries a new one (but the last two), and
  // the body's end repeats 100.
  ASSERT_GE(ev.progress.size(), 2u);
  // Percents 0 to 100 give at most 101 distinct rising values, plus the repeated 100 at the end,
  // so 102 is the ceiling.
  ASSERT_LE(ev.progress.size(), 102u);
  const std::uint64_t total = service.big().size();
  for (std::size_t i = 0; i < ev.progress.size(); ++i) {
    EXPECT_EQ(ev.progress[i]["total"].get<std::uint64_t>(), total);
    const auto downloaded = ev.progress[i]["downloaded"].get<std::uint64_t>();
    // Each event's percent must be whole_percent of the byte count carried in that same event, not
    // of some later count.
    EXPECT_EQ(ev.progress[i]["percent"].get<std::uint32_t>(), whole_percent(downloaded, total)) << i;
    // The first event has no predecessor and the final one repeats 100, so both are skipped in the
    // strictly-rising check.
    if (i > 0 && i + 1 < ev.progress.size()) {
      EXPECT_GT(ev.progress[i]["percent"].get<std::uint32_t>(), ev.progress[i - 1]["percent"].get<std::uint32_t>());
    }
  }
  EXPECT_EQ(ev.progress_text.back(), progress_json(total, 100, total));
  // The chunk that reaches the total produces one 100, and the end of the body produces a second,
  // identical one.
  EXPECT_EQ(ev.progress_text[ev.progress_text.size() - 2], progress_json(total, 100, total));
  EXPECT_TRUE(testing::no_key_active(h));
}

TEST(Download, CreatesAMissingDataDirectory) {
  CoreHarness h;
  Service service;
  // The harness does not create the data directory itself, so this download must create it before
  // writing.
  ASSERT_FALSE(fs::exists(h.data_dir()));
  auto done = download_file(*h.app(), "model", kModelFileName, service.url("/file"), quick_options());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(h.data_dir() / kModelFileName), service.file());
}

TEST(Download, ContentTypesThatPass) {
  struct Case {
    std::string content_type;  // empty: no header at all
  };
  // The empty string stands for a response that sends no Content-Type header at all.
  const Case cases[] = {
      {"application/octet-stream"}, {"TEXT/HTML"}, {"Application/JSON; charset=utf-8"}, {"text/plain"}, {""}};
  const std::string body = pattern(1000, 3);
  for (const Case& c : cases) {
    CoreHarness h;
    // The raw server writes a hand-built response to the socket, so the exact header set is under
    // the test's control.
    RawServer server([&](int fd, const std::string&, Release&) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n";
      if (!c.content_type.empty()) head += "Content-Type: " + c.content_type + "\r\n";
      send_all(fd, head + "\r\n" + body);
    });
    auto done = download_file(*h.app(), "model", kModelFileName, server.url("/f"), quick_options());
    ASSERT_TRUE(done) << c.content_type << ": " << done.error();
    EXPECT_EQ(read_file(h.data_dir() / kModelFileName), body) << c.content_type;
    EXPECT_EQ(events_of(h, "model").done.size(), 1u) << c.content_type;
  }
}

TEST(Download, FollowsUpToTenRedirects) {
  // Ten hops is the most allowed; the failure table checks that eleven are refused.
  for (int hops : {1, 3, 10}) {
    CoreHarness h;
    Service service;
    auto done = download_file(*h.app(), "model", kModelFileName, service.url(fmt::format("/redirect/{}", hops)),
                              quick_options());
    ASSERT_TRUE(done) << hops << ": " << done.error();
    EXPECT_EQ(read_file(h.data_dir() / kModelFileName), service.file()) << hops;
  }
}

TEST(Download, SidecarIsVerifiedAndMadeExecutable) {
  struct Case {
    std::string file_name;
    std::string digest;  // as configured
  };
  Service service;
  // The digest of /file's body, which the download must match for the sidecar key.
  const std::string digest = sha256_hex(service.file());
  std::string upper = digest;
  // An upper-case copy of the digest checks that the comparison ignores hex letter case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The third case uses a different file name to show that checksum and 0755 mode follow the
  // "sidecar" key, not the file name.
  const Case cases[] = {{"litert-sidecar", digest}, {"litert-sidecar", upper}, {"other name", digest}};
  for (const Case& c : cases) {
    CoreHarness h;
    fs::create_directories(h.data_dir());
    const fs::path target = h.data_dir() / c.file_name;
    write_file(target, "earlier");
    ::chmod(target.c_str(), 0600);
    DownloadOptions options = quick_options();
    options.sidecar_sha256 = c.digest;
    auto done = download_file(*h.app(), "sidecar", c.file_name, service.url("/file"), options);
    ASSERT_TRUE(done) << c.file_name << ": " << done.error();
    EXPECT_EQ(read_file(target), service.file());
    EXPECT_EQ(mode_of(target), 0755u) << c.file_name;
    // The ".part" name is derived from the case's own file name.
    EXPECT_FALSE(exists_no_follow(h.data_dir() / (c.file_name + ".part")));
    const auto ev = events_of(h, "sidecar");
    ASSERT_EQ(ev.done.size(), 1u);
    EXPECT_EQ(ev.done[0]["path"], target.string());
    EXPECT_EQ(ev.done[0]["size"], 1000u);
    EXPECT_TRUE(ev.errors.empty());
  }
}

TEST(Download, FailedRenameFallsBackToACopy) {
  CoreHarness h;
  Service service;
  fs::create_directories(h.data_dir());
  const fs::path target = h.data_dir() / kModelFileName;
  write_file(target, "earlier");
  std::atomic<int> renames{0};
  DownloadOptions options = quick_options();
  // Across file systems rename(2) cannot work; the copy must.
  options.rename_file = [&](const char*, const char*) {
    ++renames;
    errno = EXDEV;
    return -1;
  };
  auto done = download_file(*h.app(), "model", kModelFileName, service.url("/big"), options);
  ASSERT_TRUE(done) << done.error();
  // Exactly one rename attempt: the download does not retry the rename before falling back to the
  // copy.
  EXPECT_EQ(renames.load(), 1);
  EXPECT_EQ(read_file(target), service.big());
  // After a successful copy the ".part" file is removed as well.
  EXPECT_FALSE(exists_no_follow(h.data_dir() / "desktop.litertlm.part"));
  EXPECT_EQ(events_of(h, "model").done.size(), 1u);
}

// ------------------------------------------------------------ progress

TEST(DownloadProgress, SequencesFollowTheWholePercent) {
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;  // of a 1,000-byte body
    std::vector<std::string> expected;
  };
  std::vector<std::string> tens;
  // Ten events from 100/10 up to 1000/100, then the repeated 100 at the end of the body: eleven
  // payloads in all.
  for (int i = 1; i <= 10; ++i) tens.push_back(progress_json(100 * i, 10 * i, 1000));
  tens.push_back(progress_json(1000, 100, 1000));
  // A piece that leaves the whole percent unchanged (5 bytes is 0 percent, the same as before)
  // produces no event, which is why neither the "290" nor the "across" case starts with a 0.
  const Case cases[] = {
      {"ten chunks of 100", std::vector<std::size_t>(10, 100), tens},
      {"one chunk", {1000}, {progress_json(1000, 100, 1000), progress_json(1000, 100, 1000)}},
      // 290 of 1,000 is just under 29 percent in double precision; 5 bytes
      // change nothing and so say nothing.
      {"290 then the rest",
       {5, 285, 710},
       {progress_json(290, 28, 1000), progress_json(1000, 100, 1000), progress_json(1000, 100, 1000)}},
      {"a chunk across many points",
       {1, 998, 1},
       {progress_json(999, 99, 1000), progress_json(1000, 100, 1000), progress_json(1000, 100, 1000)}},
  };
  for (const Case& c : cases) {
    // A fresh harness per case keeps the events of one case from mixing with the next.
    CoreHarness h;
    const std::string body = pattern(1000);
    RawServer server([&](int fd, const std::string&, Release&) {
      std::size_t offset = 0;
      // The head goes with the first piece; each later piece waits until the
      // one before has been written, so the pieces arrive one by one.
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        std::string bytes = body.substr(offset, c.chunks[i]);
        // The head goes only with the first piece, so later pieces are pure body.
        if (i == 0) bytes = std::string(kOctetHead1000) + bytes;
        offset += c.chunks[i];
        // A failed send means the client went away; the script stops instead of writing to a dead
        // socket.
        if (!send_all(fd, bytes)) return;
        // A piece that moves the whole percent must be counted (its event
        // seen) before the next goes out. One that does not may merge with
        // the next without changing what the page sees.
        const std::size_t counted = offset;
        // Example: in the "290 then the rest" case the 5-byte piece gives 0 before and after, so
        // it is sent without waiting; 285 more lifts 0 to 28, so the script waits for an event of
        // at least 290 first.
        if (whole_percent(counted, 1000) == whole_percent(counted - c.chunks[i], 1000)) continue;
        // The return value is ignored: on time-out the script sends on anyway, and the sequence
        // check below then reports the mismatch.
        wait_for([&] {
          for (const auto& p : events_of(h, "model").progress) {
            if (p["downloaded"].get<std::size_t>() >= counted) return true;
          }
          return false;
        });
      }
    });
    auto done = download_file(*h.app(), "model", kModelFileName, server.url("/f"), quick_options());
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    const auto ev = events_of(h, "model");
    // The whole sequence of payload texts is compared, so both an extra event and a missing one
    // fail the case.
    EXPECT_EQ(ev.progress_text, c.expected) << c.name;
    ASSERT_EQ(ev.done.size(), 1u) << c.name;
    EXPECT_EQ(ev.names.back(), "model-download-done") << c.name;
  }
}

TEST(DownloadProgress, CountsTheBytesThePartFileHolds) {
  // The server sends the head and 300 bytes, then waits until the page has
  // been told of them and looks at the ".part" file at that moment: it holds
  // every byte that progress counted.
  CoreHarness h;
  fs::create_directories(h.data_dir());
  const std::string body = pattern(1000);
  const fs::path part = h.data_dir() / "desktop.litertlm.part";
  // -1 marks "never set", so a script that bailed out early shows up as -1 instead of a plausible
  // count.
  std::atomic<std::int64_t> told{-1};
  std::atomic<std::int64_t> on_disk{-1};
  RawServer server([&](int fd, const std::string&, Release&) {
    if (!send_all(fd, std::string(kOctetHead1000) + body.substr(0, 300))) return;
    // The 300 bytes may come in more than one chunk: wait for the count of all.
    wait_for([&] {
      const auto progress = events_of(h, "model").progress;
      // Waiting for exactly 300 means every piece of the first send has been counted, however the
      // reads split it.
      return !progress.empty() && progress.back()["downloaded"].get<std::int64_t>() == 300;
    });
    const auto progress = events_of(h, "model").progress;
    if (!progress.empty()) told = progress.back()["downloaded"].get<std::int64_t>();
    struct stat st {};
    // The size is read at the moment the page has been told 300, so equal values show that written
    // bytes are on disk no later than they are reported.
    if (::lstat(part.c_str(), &st) == 0) on_disk = st.st_size;
    send_all(fd, body.substr(300));
  });
  auto done = download_file(*h.app(), "model", kModelFileName, server.url("/f"), quick_options());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(told.load(), 300);
  EXPECT_EQ(on_disk.load(), 300);
  EXPECT_EQ(read_file(h.data_dir() / kModelFileName), body);
}

// Expected values: a zero total with nothing done gives 0, a zero total with bytes done gives
// 4294967295, and results are capped there (2^40 over 1 saturates while 2^20 over 1 gives
// 104,857,600).
TEST(DownloadProgress, WholePercentArithmetic) {
  struct Case {
    std::uint64_t done, total;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 1000, 0},
      {290, 1000, 28},
      {291, 1000, 29},
      {999, 1000, 99},
      {1000, 1000, 100},
      {1, 3, 33},
      {2, 3, 66},
      {0, 0, 0},
      {5, 0, 4294967295u},
      {std::uint64_t{1} << 40, 1, 4294967295u},
      {1u << 20, 1, 104857600u},
      {1073741824, 1073741824, 100},
      {1073741823, 1073741824, 99},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_percent(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

// ------------------------------------------------------------ failures

enum class PartAfter { kAbsent, kStays, kObstacle };

// raw owns a per-case server that must outlive the download; it stays null for routes of the
// shared Service.
struct Endpoint {
  std::unique_ptr<RawServer> raw;
  std::string url;
};

struct FailureCase {
  std::string name;
  std::string key = "model";
  std::function<Endpoint(Service&)> endpoint;
  std::string event;     // the "error" text
  std::string returned;  // what download_file ends with
  // For messages whose tail comes from the operating system: only the start is compared, and the
  // event must carry text beyond it.
  bool prefix_only = false;
  // What the ".part" path must be after the failure: gone, holding the full body, or the obstacle
  // directory left untouched.
  PartAfter part = PartAfter::kAbsent;
  // Prepares the data directory (after an earlier target was written).
  std::function<void(const fs::path& dir)> prepare{};
  // nullopt leaves the checksum unset; an empty string sets it to empty, which the sidecar row
  // expects to be reported as "no checksum configured".
  std::optional<std::string> digest{};
  // Passed to the harness; false makes the data directory impossible to resolve.
  bool resolvable = true;
  // When set, an "earlier" file with mode 0600 is written first and must survive the failure
  // unchanged in content and mode.
  bool earlier_target = true;
  std::chrono::milliseconds read_timeout = 30s;
  // Nothing reached the ".part" file, so no progress may have been told.
  bool no_progress = false;
};

// Builds an endpoint on the shared Service; path is captured by value because the lambda runs
// later, inside the test loop.
std::function<Endpoint(Service&)> at(std::string path) {
  return [path](Service& s) { return Endpoint{nullptr, s.url(path)}; };
}

// The RawServer is only started when the lambda runs, so each case gets its own server with its
// own script.
std::function<Endpoint(Service&)> raw(RawServer::Script script) {
  return [script](Service&) {
    auto server = std::make_unique<RawServer>(script);
    std::string url = server->url("/f");
    return Endpoint{std::move(server), std::move(url)};
  };
}

// Letters a to z repeating; for 1,000 characters this makes a 300-character prefix distinguishable
// from the full body.
std::string alphabet(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

TEST(DownloadFailure, EveryRowEndsWithOneErrorAndLeavesNoHalfFile) {
  Service service;
  const std::string body404 = alphabet(1000);
  // 1,000 bytes whose two-byte character sits at offsets 299 and 300, so cutting at 300 bytes
  // would split it; the row expects the event to keep only the 299 leading letters.
  const std::string split = std::string(299, 'a') + "\xC3\xA9" + std::string(699, 'b');
  const std::string html = "<html><body>Sign in to the network</body></html>";
  service.routes().Get("/404", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(body404, "text/plain");
  });
  service.routes().Get("/599", [](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("odd", "text/plain");
  });
  service.routes().Get("/split", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(split, "text/plain; charset=utf-8");
  });
  service.routes().Get("/html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  service.routes().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"error":"no such file"})", "application/json");
  });
  service.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // The chunked provider writes exactly 100 bytes per call, ten calls for the 1,000-byte file,
    // and the response carries no Content-Length.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= service.file().size()) {
        sink.done();
        return true;
      }
      return sink.write(service.file().data() + offset, 100);
    });
  });
  // A declared length of zero is expected to be reported the same way as no length at all.
  service.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });

  const std::string dev_full = "/dev/full";
  // Points the ".part" name at /dev/full, where every write fails with ENOSPC; the row then
  // expects the symlink itself to be removed.
  auto part_to_dev_full = [dev_full](const std::string& name) {
    return [dev_full, name](const fs::path& dir) { fs::create_symlink(dev_full, dir / (name + ".part")); };
  };

  std::vector<FailureCase> cases;
  // No earlier target is written because the harness cannot resolve the data directory in this
  // row.
  cases.push_back({.name = "data directory unknown",
                   .endpoint = at("/file"),
                   .event = "Failed to get app data dir: unknown path",
                   .returned = "Failed to get app data dir: unknown path",
                   .resolvable = false,
                   .earlier_target = false});
  cases.push_back({.name = "nothing listens",
                   .endpoint =
                       [](Service&) {
                         // A port with no listener, so the connection is refused and the reason
                         // text comes from the system.
                         return Endpoint{nullptr, fmt::format("http://127.0.0.1:{}/f", testing::unused_port())};
                       },
                   .event = "Request failed: ",
                   .returned = "Request failed: ",
                   .prefix_only = true});
  cases.push_back({.name = "scheme not allowed",
                   .endpoint =
                       [](Service&) {
                         return Endpoint{nullptr, "ftp://127.0.0.1/f"};
                       },
                   .event = "Request failed: the URL scheme \"ftp\" is not allowed",
                   .returned = "Request failed: the URL scheme \"ftp\" is not allowed",
                   .prefix_only = true});
  // One hop past the ten that FollowsUpToTenRedirects accepts.
  cases.push_back({.name = "eleven redirects",
                   .endpoint = at("/redirect/11"),
                   .event = "Request failed: too many redirects (more than 10)",
                   .returned = "Request failed: too many redirects (more than 10)"});
  // The script sends nothing and holds the connection open, so the head never arrives within the
  // one-second time-out.
  cases.push_back({.name = "no head before the read time-out",
                   .endpoint = raw([](int, const std::string&, Release& release) { release.wait(); }),
                   .event = "Request failed: no data received for 1 s (read time-out)",
                   .returned = "Request failed: no data received for 1 s (read time-out)",
                   .read_timeout = kStallTimeout});
  // The event quotes the first 300 characters of the body, while the returned error names only the
  // status.
  cases.push_back({.name = "404 with a long body",
                   .endpoint = at("/404"),
                   .event = "Server returned 404 Not Found: " + body404.substr(0, 300),
                   .returned = "Server error 404 Not Found"});
  // 599 has no standard reason phrase, so the text reads "<unknown status code>".
  cases.push_back({.name = "status without a phrase",
                   .endpoint = at("/599"),
                   .event = "Server returned 599 <unknown status code>: odd",
                   .returned = "Server error 599 <unknown status code>"});
  cases.push_back({.name = "cut inside a character",
                   .endpoint = at("/split"),
                   .event = "Server returned 500 Internal Server Error: " + std::string(299, 'a'),
                   .returned = "Server error 500 Internal Server Error"});
  cases.push_back({.name = "html page",
                   .endpoint = at("/html"),
                   .event = "Unexpected content type (text/html; charset=utf-8): " + html,
                   .returned = "Unexpected content type"});
  cases.push_back({.name = "json answer",
                   .endpoint = at("/json"),
                   .event = R"(Unexpected content type (application/json): {"error":"no such file"})",
                   .returned = "Unexpected content type"});
  cases.push_back({.name = "chunked without a length",
                   .endpoint = at("/chunked"),
                   .event = "No Content-Length.",
                   .returned = "No Content-Length"});
  cases.push_back({.name = "length zero",
                   .endpoint = at("/empty"),
                   .event = "No Content-Length.",
                   .returned = "No Content-Length"});
  // A non-empty directory sits where the ".part" file goes, so creating the file fails with EISDIR
  // and the directory must be left as it was.
  cases.push_back({.name = "part cannot be created",
                   .endpoint = at("/file"),
                   .event = "Create failed",
                   .returned = "Create failed: " + os_error_text(EISDIR),
                   .part = PartAfter::kObstacle,
                   .prepare = [](const fs::path& dir) {
                     fs::create_directories(dir / "desktop.litertlm.part");
                     write_file(dir / "desktop.litertlm.part" / "inside", "x");
                   }});
  // 100 of the 1,000 declared bytes arrive, then nothing, so the time-out fires during the body
  // instead of before the head.
  cases.push_back({.name = "stall mid-body",
                   .endpoint = raw([](int fd, const std::string&, Release& release) {
                     send_all(fd, std::string(kOctetHead1000) + std::string(100, 'x'));
                     release.wait();
                   }),
                   .event = "Download error: no data received for 1 s (read time-out)",
                   .returned = "Download error: no data received for 1 s (read time-out)",
                   .read_timeout = kStallTimeout});
  cases.push_back({.name = "connection reset mid-body",
                   .endpoint = raw([](int fd, const std::string&, Release&) {
                     send_all(fd, std::string(kOctetHead1000) + std::string(100, 'x'));
                     // Let the bytes arrive, then reset instead of closing.
                     std::this_thread::sleep_for(100ms);
                     // A linger of zero seconds makes the closing of this socket send a reset
                     // instead of a normal end of stream.
                     linger hard{1, 0};
                     ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                   }),
                   .event = "Download error: ",
                   .returned = "Download error: ",
                   .prefix_only = true});
  // The script returns after 500 bytes of 1,000, so the stream ends early and the event reports
  // both counts.
  cases.push_back({.name = "closed early",
                   .endpoint = raw([](int fd, const std::string&, Release&) {
                     send_all(fd, std::string(kOctetHead1000) + std::string(500, 'x'));
                   }),
                   .event = "Incomplete: 500/1000",
                   .returned = "Incomplete download"});
  // A full disk refuses the first chunk itself, small file or large: that is
  // a write failure, and nothing was written to count as progress.
  cases.push_back({.name = "write fails",
                   .endpoint = at("/big"),
                   .event = "Write failed",
                   .returned = "Write failed",
                   .prepare = part_to_dev_full("desktop.litertlm"),
                   .no_progress = true});
  cases.push_back({.name = "write of a small file fails",
                   .endpoint = at("/file"),
                   .event = "Write failed",
                   .returned = "Write failed",
                   .prepare = part_to_dev_full("desktop.litertlm"),
                   .no_progress = true});
  // The target path is a non-empty directory, so neither rename nor copy can replace it; the full
  // ".part" stays and no earlier file is written since the directory occupies its place.
  cases.push_back({.name = "rename and copy fail",
                   .endpoint = at("/file"),
                   .event = "Finalize failed",
                   .returned = "Finalize failed",
                   .part = PartAfter::kStays,
                   .prepare =
                       [](const fs::path& dir) {
                         fs::create_directories(dir / "desktop.litertlm");
                         write_file(dir / "desktop.litertlm" / "inside", "x");
                       },
                   .earlier_target = false});
  // The configured digest is of a different string, so the downloaded bytes cannot match it.
  cases.push_back({.name = "runtime checksum mismatch",
                   .key = "sidecar",
                   .endpoint = at("/file"),
                   .event = "Verification failed: checksum mismatch",
                   .returned = "Verification failed",
                   .digest = sha256_hex("something else")});
  // An empty configured digest, as opposed to none, for the runtime key.
  cases.push_back({.name = "runtime without a checksum",
                   .key = "sidecar",
                   .endpoint = at("/file"),
                   .event = "Verification failed: no checksum configured for the runtime download",
                   .returned = "Verification failed",
                   .digest = std::string()});

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is built per case so events, active keys and the data directory start empty.
    CoreHarness h("", c.resolvable);
    const std::string file_name = file_name_of(c.key);
    const fs::path target = h.data_dir() / file_name;
    const fs::path part = h.data_dir() / (file_name + ".part");
    // Created even in the unresolvable row, so the "no half file" checks below have a real
    // directory to look in.
    fs::create_directories(h.data_dir());
    if (c.earlier_target) {
      write_file(target, "earlier");
      ::chmod(target.c_str(), 0600);
    }
    // Runs after the earlier target is written, so an obstacle can also take the target's own
    // place.
    if (c.prepare) c.prepare(h.data_dir());
    // Built here, after prepare, so a raw server only starts once the directory is ready.
    Endpoint endpoint = c.endpoint(service);
    // Built directly instead of from quick_options so each row can shorten the read time-out and
    // set the digest.
    DownloadOptions options{.read_timeout = c.read_timeout, .sidecar_sha256 = c.digest};

    auto result = download_file(*h.app(), c.key, file_name, endpoint.url, options);
    // Shuts the row's raw server down once download_file has returned, before the checks run.
    endpoint.raw.reset();

    ASSERT_FALSE(result);
    if (c.prefix_only) {
      // rfind with position 0 only matches at the very start, so this is a prefix test.
      EXPECT_EQ(result.error().rfind(c.returned, 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.returned);
    }
    const auto ev = events_of(h, c.key);
    ASSERT_EQ(ev.errors.size(), 1u);
    if (c.prefix_only) {
      EXPECT_EQ(ev.errors[0].rfind(c.event, 0), 0u) << ev.errors[0];
      // A bare prefix with no reason after it fails here.
      EXPECT_GT(ev.errors[0].size(), c.event.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(ev.errors[0], c.event);
    }
    // The error payload must be exactly one "error" field, with nothing else.
    EXPECT_EQ(ev.error_text[0], json({{"error", ev.errors[0]}}).dump());
    // The error must be the last event of the key, with nothing emitted after it.
    EXPECT_EQ(ev.names.back(), c.key + "-download-error");
    if (c.no_progress) {
      EXPECT_TRUE(ev.progress.empty());
    }
    EXPECT_TRUE(ev.done.empty());
    EXPECT_TRUE(ev.other.empty());

    switch (c.part) {
      // No follow, so a leftover symlink to /dev/full would also count as present.
      case PartAfter::kAbsent: EXPECT_FALSE(exists_no_follow(part)); break;
      case PartAfter::kStays: EXPECT_EQ(read_file(part), service.file()); break;
      case PartAfter::kObstacle:
        EXPECT_TRUE(fs::is_directory(part));
        EXPECT_EQ(read_file(part / "inside"), "x");
        break;
    }
    if (c.earlier_target) {
      EXPECT_EQ(read_file(target), "earlier");
      EXPECT_EQ(mode_of(target), 0600u);
    }
    // Every failure must release the key in the active set.
    EXPECT_TRUE(testing::no_key_active(h));
  }
}

TEST(DownloadFailure, ARenameAndCopyFailureKeepsTheEarlierDirectory) {
  CoreHarness h;
  Service service;
  // A non-empty directory occupies the sidecar's name, so finalizing cannot replace it even after
  // the checksum passes.
  fs::create_directories(h.data_dir() / kSidecarFileName);
  write_file(h.data_dir() / kSidecarFileName / "inside", "x");
  DownloadOptions options = quick_options();
  options.sidecar_sha256 = sha256_hex(service.file());
  auto result = download_file(*h.app(), "sidecar", kSidecarFileName, service.url("/file"), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Finalize failed");
  EXPECT_EQ(read_file(h.data_dir() / kSidecarFileName / "inside"), "x");
  // The verified body stays in the ".part" file after the final step fails.
  EXPECT_EQ(read_file(h.data_dir() / "litert-sidecar.part"), service.file());
  EXPECT_EQ(events_of(h, "sidecar").errors, std::vector<std::string>{"Finalize failed"});
}

// ------------------------------------------------------------ one at a time

TEST(DownloadConcurrency, ASecondDownloadOfOneKeyIsRefusedSilently) {
  CoreHarness h;
  Service service;
  Release gate;
  const std::string body = pattern(1000);
  RawServer server([&](int fd, const std::string&, Release&) {
    // 100 bytes arrive, then the script blocks on gate, so the first download stays running until
    // the test releases it.
    send_all(fd, std::string(kOctetHead1000) + body.substr(0, 100));
    gate.wait();
    send_all(fd, body.substr(100));
  });

  std::optional<Result<void>> first;
  std::thread running([&] {
    first.emplace(
        download_file(*h.app(), "model", kModelFileName, server.url("/f"), DownloadOptions{.read_timeout = 60s}));
  });
  // A progress event proves the first download already holds the "model" key.
  ASSERT_TRUE(wait_for([&] { return !events_of(h, "model").progress.empty(); }));

  // Snapshot of all events, across all keys, so the refused call is shown to emit nothing at all.
  const std::size_t events_before = h.events().size();
  auto second = download_file(*h.app(), "model", kModelFileName, service.url("/file"), quick_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Download already in progress");
  EXPECT_EQ(h.events().size(), events_before) << "a refused download emits nothing";
  EXPECT_TRUE(testing::key_active(h, "model")) << "the key belongs to the running download";

  // The other key is free to run meanwhile.
  DownloadOptions sidecar = quick_options();
  sidecar.sidecar_sha256 = sha256_hex(service.file());
  // A different key is not blocked by the running "model" download.
  auto other = download_file(*h.app(), "sidecar", kSidecarFileName, service.url("/file"), sidecar);
  EXPECT_TRUE(other) << other.error();

  // Release comes before join; joining first would wait until the read time-out ends the first
  // download.
  gate.release();
  running.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first) << first->error();
  EXPECT_EQ(read_file(h.data_dir() / kModelFileName), body);
  const auto ev = events_of(h, "model");
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_EQ(ev.done.size(), 1u);
  EXPECT_TRUE(testing::no_key_active(h));

  // Free again: the same key downloads at once.
  auto again = download_file(*h.app(), "model", kModelFileName, service.url("/file"), quick_options());
  EXPECT_TRUE(again) << again.error();
}

// ------------------------------------------------------------ the task

TEST(DownloadTask, LogsAFailureWithItsKey) {
  struct Case {
    std::string name;
    bool already_running;
    std::string path;
    std::string log;
    std::size_t error_events;
  };
  const Case cases[] = {
      {"server error", false, "/404", "[zelka-desktop] Download model failed: Server error 404 Not Found\n", 1},
      {"already running", true, "/file", "[zelka-desktop] Download model failed: Download already in progress\n", 0},
      {"success", false, "/file", "", 0},
  };
  Service service;
  service.routes().Get("/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  for (const Case& c : cases) {
    CoreHarness h;
    // Marks "model" as running beforehand, so setup_download_task meets a key that is already
    // taken.
    if (c.already_running) (*h.state().active_downloads.lock())->insert("model");
    ::testing::internal::CaptureStderr();
    // The captured stderr is read right after this call, so the test relies on the task having
    // finished and logged by the time it returns.
    setup_download_task(h.app(), "model", std::string(kModelFileName), service.url(c.path), quick_options());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_EQ(events_of(h, "model").errors.size(), c.error_events) << c.name;
    // The key inserted by the test stays; in the other cases the task must have released the key
    // it took.
    EXPECT_EQ(testing::key_active(h, "model"), c.already_running) << c.name;
  }
}

}  // namespace
}  // namespace zelka
