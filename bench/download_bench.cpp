// Download benchmark: a 1 GiB setup file from a local HTTP server, fetched by
// download_file and by the curl command-line tool, in the same run.
//
//   download_vs_curl   best time of download_file / best time of curl
//   download_rss_mib   peak resident memory growth of this process during
//                      download_file (VmHWM after, less VmRSS before)
//   progress_events    progress events of one download
//
// The server runs in a child process forked before anything else starts, so
// its buffers never count toward this process's memory and it does not compete
// with the download for this process's locks. Files go to a fresh folder
// under /tmp and are deleted after every run.

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_core/core_app.h"
#include "setup/downloads.h"
#include "setup/setup_files.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::size_t kServerBlock = std::size_t{1} << 20;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "download_bench: %s\n", text.c_str());
  std::exit(1);
}

// Runs the HTTP server in a child; returns its pid and writes its port.
pid_t start_server(int& port) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    static std::string block(kServerBlock, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    httplib::Server server;
    server.Get("/models/desktop.litertlm", [](const httplib::Request&, httplib::Response& res) {
      // Streamed from one block: the server never holds the file.
      res.set_content_provider(kFileBytes, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min(length, block.size() - offset % block.size());
                                 return sink.write(block.data() + offset % block.size(), n);
                               });
    });
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    ::close(fds[1]);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) die("the server did not start");
  ::close(fds[0]);
  return pid;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  }
  die(fmt::format("no {} in /proc/self/status", field));
}

// Makes VmHWM start again from the current resident size.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  if (!out) die("cannot reset the peak resident size (/proc/self/clear_refs)");
}

double run_curl(const std::string& url, const fs::path& out) {
  const std::string out_text = out.string();
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--noproxy",
                                   "*",    "--output", out_text,       url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot run curl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  if (fs::file_size(out) != kFileBytes) die("curl's file has the wrong size");
  return seconds;
}

}  // namespace

int main() {
  int port = 0;
  const pid_t server = start_server(port);
  const std::string url = fmt::format("http://127.0.0.1:{}/models/desktop.litertlm", port);

  char pattern[] = "/tmp/zelka-download-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path dir = pattern;
  const fs::path ours = dir / zelka::kModelFileName;
  const fs::path theirs = dir / "curl.out";

  std::atomic<std::uint64_t> progress{0};
  zelka::CoreAppOptions options;
  options.data_dir_resolver = [dir]() -> zelka::Result<fs::path> { return dir; };
  options.send_event = [&](std::string_view name, std::string) {
    if (name == "model-download-progress") progress.fetch_add(1, std::memory_order_relaxed);
  };
  zelka::CoreApp app(std::move(options));

  std::vector<double> curl_times, our_times;
  std::uint64_t rss_growth_kib = 0;
  std::uint64_t events = 0;
  for (int round = 0; round < kRounds; ++round) {
    curl_times.push_back(run_curl(url, theirs));
    fs::remove(theirs);

    progress = 0;
    const std::uint64_t before = status_kib("VmRSS");
    reset_peak_rss();
    const auto start = Clock::now();
    auto done = zelka::download_file(app, zelka::kModelFileKey, zelka::kModelFileName, url);
    our_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const std::uint64_t peak = status_kib("VmHWM");
    if (!done) die("download_file failed: " + done.error());
    if (fs::file_size(ours) != kFileBytes) die("the downloaded file has the wrong size");
    fs::remove(ours);
    rss_growth_kib = std::max(rss_growth_kib, peak > before ? peak - before : 0);
    events = std::max<std::uint64_t>(events, progress.load());
    std::fprintf(stderr, "round %d: curl %.3f s, download_file %.3f s\n", round + 1, curl_times.back(),
                 our_times.back());
  }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  const double best_curl = *std::min_element(curl_times.begin(), curl_times.end());
  const double best_ours = *std::min_element(our_times.begin(), our_times.end());
  std::printf("download_vs_curl %.3f\n", best_ours / best_curl);
  std::printf("download_rss_mib %.1f\n", static_cast<double>(rss_growth_kib) / 1024.0);
  std::printf("progress_events %llu\n", static_cast<unsigned long long>(events));
  return 0;
}
