// The stand-in of the remote service, run as the real executable on a free
// loopback port and driven over HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "servers.h"
#include "support/temp_dir.h"

// Passed to posix_spawn below so the service runs with the test's own environment unchanged.
extern char** environ;

namespace zelka::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelka::testing::TempDir;

// The service as a child process. Its first line of standard output names the
// port; standard error goes to a file the test can read afterwards.
class ServiceProcess {
 public:
  // The read end of the pipe stays in the test as out_, and the write end becomes the child's
  // stdout. dup2 clears close-on-exec on the new descriptor 1, so only the pipe2 originals are
  // closed in the child.
  ServiceProcess(const std::vector<std::string>& args, const std::filesystem::path& log_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Stderr is appended, so after a restart the log holds the output of both runs.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> all{ZELKA_STANDIN_SERVICE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, ZELKA_STANDIN_SERVICE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    out_ = out[0];
  }

  // stop() returns early for a process that is already reaped, so destroying after an explicit
  // stop does nothing more.
  ~ServiceProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  // Reads the "listening on" line; an empty text when the service ended
  // without one (within 30 s).
  std::string first_line() {
    // Reads accumulate until a newline arrives. A read of 0 (the service exited and the pipe
    // closed) stops with what was read so far, so a service that exits without writing gives "".
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{out_, POLLIN, 0};
      // A poll timeout or error just loops back to the deadline check.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // With no newline, substr(0, npos) keeps the whole text; for "abc\ndef" the result is "abc".
    return line.substr(0, line.find('\n'));
  }

  int wait_for_port() {
    const std::string line = first_line();
    const std::string prefix = "standin-service listening on http://127.0.0.1:";
    // rfind with position 0 checks for a prefix: the result is 0 only when the line starts with
    // it.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    // stoi stops at the first non-digit, so "...127.0.0.1:41234 ready" gives 41234.
    return std::stoi(line.substr(prefix.size()));
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop() {
    // Already reaped, or never started: returns the stored status, which is -1 until an exit is
    // seen.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 300 polls at 20 ms allow about 6 s for a graceful exit before SIGKILL.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        // A normal exit gives its exit code, while death by any signal, including an unhandled
        // SIGTERM, gives -1. The tests that expect 0 therefore need the service to catch SIGTERM
        // and exit.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = -1;
    return status_;
  }

  // Waits for an exit that needs no signal (a start-up failure).
  int wait_exit() {
    // Blocks with no signal sent, so it suits only a process expected to exit by itself; one that
    // keeps running would hang the test.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int status_ = -1;
};

std::string read_text(const std::filesystem::path& path) { return zelka::testing::read_file(path); }

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // Parent folders are created first, so the fixture can lay out nested paths in one call.
  std::filesystem::create_directories(path.parent_path());
  zelka::testing::write_file(path, bytes);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Binary test data that includes zero bytes: (i*7) & 0xFF repeats every 256 bytes, and i/509
// shifts that cycle every 509 bytes. For i = 509: (3563 + 1) & 0xFF = 236, where a plain 256-byte
// cycle would give 219.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
  return out;
}

// Sends the request line exactly as written (an HTTP library would clean up
// "../" and encode what the test wants to send raw), and returns the answer.
std::string raw_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // htons puts the port in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // "Connection: close" makes the server end the connection after its answer, so the loop below
  // stops when recv returns 0.
  zelka::testing::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Up to 30 s per wait; a server that goes silent ends the loop with whatever arrived.
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Each test gets a fresh temporary folder with a served files tree, a data folder and a log, and a
// running service.
class StandinService : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = temp_ / "files";
    data_ = temp_ / "data";
    log_ = temp_ / "service.log";
    // Served tree: two sidecar builds (one with a space in its name), a model, a secret at the
    // files root, and another secret outside the files root. The secrets and the folder exist so
    // the refusal tests have something real that must not leak.
    write_bytes(files_ / "sidecar/linux/litert-sidecar", sidecar_bytes_);
    write_bytes(files_ / "sidecar/linux/other name", "another build");
    write_bytes(files_ / "models/desktop.litertlm", model_bytes_);
    write_bytes(files_ / "secret.txt", kSecret);
    write_bytes(temp_ / "secret.txt", kSecret);
    std::filesystem::create_directories(files_ / "sidecar/linux/a-directory");
    start();
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--port", "0", "--data-dir", data_.string(), "--files", files_.string()}, log_);
    // The assignment destroys the old process only after the new one has started, so a restart
    // first calls stop() on the old one, as the users-file test does.
    port_ = service_->wait_for_port();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  Response post(std::string_view path, const json& body, std::vector<Header> headers = {}) const {
    // Content-Type is added after the caller's headers.
    headers.push_back({"Content-Type", "application/json"});
    auto response = client_.send(
        Request{.method = Method::kPost, .url = url(path), .headers = std::move(headers), .body = body.dump()});
    // Only transport failures throw; an HTTP error status comes back as a normal Response.
    if (!response) throw std::runtime_error(response.error());
    return std::move(response).value();
  }

  Response get(std::string_view path) const {
    auto response = client_.send(Request{.url = url(path)});
    if (!response) throw std::runtime_error(response.error());
    return std::move(response).value();
  }

  // Every refusal test searches the answers for this text to catch a leak.
  static constexpr char kSecret[] = "top secret contents";
  TempDir temp_;
  std::filesystem::path files_, data_, log_;
  const std::string sidecar_bytes_ = pattern(300'000);
  // 3 << 20 is 3,145,728 bytes, large enough to come back in several chunks.
  const std::string model_bytes_ = pattern(3 << 20);
  std::unique_ptr<ServiceProcess> service_;
  int port_ = 0;
  // .value() assumes client creation succeeded.
  HttpClient client_ = std::move(HttpClient::create({.total_timeout = 30s})).value();
};

TEST_F(StandinService, ServesTheSetupFilesWithTheirLength) {
  struct Case {
    std::string path;
    const std::string* bytes;
  };
  const std::string other = "another build";
  const Case cases[] = {
      {"/sidecar/linux/litert-sidecar", &sidecar_bytes_},
      {"/models/desktop.litertlm", &model_bytes_},
      {"/sidecar/linux/other%20name", &other},
  };
  for (const Case& c : cases) {
    auto stream = client_.open(Request{.url = url(c.path)});
    ASSERT_TRUE(stream) << c.path << ": " << stream.error();
    EXPECT_EQ(stream->head().status, 200) << c.path;
    EXPECT_EQ(stream->head().content_length, c.bytes->size()) << c.path;
    EXPECT_EQ(stream->head().header_text("Content-Type"), "application/octet-stream") << c.path;
    std::string body;
    for (;;) {
      auto chunk = stream->next_chunk();
      ASSERT_TRUE(chunk) << chunk.error();
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      body.append(*chunk);
    }
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(body == *c.bytes) << c.path;
  }
}

TEST_F(StandinService, MissingFilesAreNotFound) {
  // Covers an absent file, an unknown model, a platform with no build, a folder, a folder listing,
  // and a file at the files root outside the served folders.
  const char* paths[] = {"/sidecar/linux/nothing-here",
                         "/models/other.litertlm",
                         "/sidecar/windows/litert-sidecar",
                         "/sidecar/linux/a-directory",
                         "/models/",
                         "/secret.txt"};
  for (const char* path : paths) {
    const Response response = get(path);
    EXPECT_EQ(response.status(), 404) << path;
    EXPECT_EQ(response.body.find(kSecret), std::string::npos) << path;
  }
}

TEST_F(StandinService, PathsThatLeaveTheFilesFolderAreRefused) {
  // Sent through raw_get, since an HTTP library would rewrite or encode "..", "%2F" and "%00"
  // before sending.
  const char* targets[] = {
      "/sidecar/linux/..%2F..%2Fsecret.txt",
      "/sidecar/linux/..%2F..%2F..%2Fsecret.txt",
      "/sidecar/linux/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/sidecar/linux/../../secret.txt",
      "/sidecar/linux/..",
      "/sidecar/linux/%2e%2e",
      "/sidecar/linux/..%5C..%5Csecret.txt",
      "/sidecar/linux/secret.txt%00",
      "/models/..%2Fsecret.txt",
      "/models/../secret.txt",
      "/sidecar/linux/%2Fetc%2Fpasswd",
  };
  for (const char* target : targets) {
    const std::string answer = raw_get(port_, target);
    ASSERT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << target << ": " << answer;
    // The status code is the 3 characters after the 9-character "HTTP/1.1 ", as in "HTTP/1.1 404
    // Not Found" giving "404".
    const std::string status = answer.substr(9, 3);
    EXPECT_TRUE(status == "400" || status == "404") << target << ": " << status;
    EXPECT_EQ(answer.find(kSecret), std::string::npos) << target;
    // "root:" would appear in the first line of /etc/passwd.
    EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
  }
}

TEST_F(StandinService, SignUpSignInAndTheirRefusals) {
  struct Step {
    std::string path;
    json body;
    int status;
    std::string error;  // expected "error" text, or empty for an accepted answer
  };
  const Step steps[] = {
      {"/api/auth/register",
       {{"email", "ada@example.com"}, {"password", "correct horse"}, {"display_name", "Ada"}},
       200,
       ""},
      {"/api/auth/register",
       {{"email", "ada@example.com"}, {"password", "another one"}, {"display_name", "Ada 2"}},
       409,
       "An account with this email already exists"},
      {"/api/auth/register",
       {{"email", "ADA@Example.com"}, {"password", "another one"}, {"display_name", "Ada"}},
       409,
       "An account with this email already exists"},
      {"/api/auth/login", {{"email", "ada@example.com"}, {"password", "correct horse"}}, 200, ""},
      {"/api/auth/login", {{"email", "Ada@Example.COM"}, {"password", "correct horse"}}, 200, ""},
      {"/api/auth/login",
       {{"email", "ada@example.com"}, {"password", "wrong horse"}},
       401,
       "Invalid email or password"},
      {"/api/auth/login",
       {{"email", "nobody@example.com"}, {"password", "correct horse"}},
       401,
       "Invalid email or password"},
      {"/api/auth/login",
       {{"email", "ada@example.com"}},
       400,
       "Expected a JSON object with the texts email and password"},
      {"/api/auth/login", json::array({1, 2}), 400, "Expected a JSON object with the texts email and password"},
      {"/api/auth/register",
       {{"email", "bob@example.com"}, {"password", "long enough"}},
       400,
       "Expected a JSON object with the texts email, password and display_name"},
      {"/api/auth/register",
       {{"email", "bob@example.com"}, {"password", 12345678}, {"display_name", "Bob"}},
       400,
       "Expected a JSON object with the texts email, password and display_name"},
      {"/api/auth/register",
       {{"email", "not an address"}, {"password", "long enough"}, {"display_name", "Bob"}},
       400,
       "Please enter a valid email address"},
      {"/api/auth/register",
       {{"email", "bob@example.com"}, {"password", "short"}, {"display_name", "Bob"}},
       400,
       "Password must be at least 8 characters"},
      {"/api/auth/register",
       {{"email", "bob@example.com"}, {"password", "long enough"}, {"display_name", ""}},
       200,
       ""},
  };
  for (const Step& step : steps) {
    const Response response = post(step.path, step.body);
    EXPECT_EQ(response.status(), step.status) << step.path << " " << step.body.dump();
    // With exceptions off, text that is not JSON parses to a discarded value, which fails the
    // is_object check instead of throwing.
    const json answer = json::parse(response.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << response.body;
    if (step.error.empty()) {
      ASSERT_TRUE(answer.contains("token") && answer["token"].is_string()) << response.body;
      EXPECT_GE(answer["token"].get<std::string>().size(), 32u);
      ASSERT_TRUE(answer["user"].is_object()) << response.body;
      EXPECT_TRUE(answer["user"]["id"].is_string());
      EXPECT_FALSE(answer["user"].contains("password"));
      // The account keeps the address as it was registered; sign-in matches it without case.
      EXPECT_EQ(lower(answer["user"]["email"].get<std::string>()), lower(step.body["email"].get<std::string>()));
    } else {
      EXPECT_EQ(answer.value("error", ""), step.error) << step.body.dump();
      EXPECT_FALSE(answer.contains("token"));
    }
  }

  // The body that is not JSON at all.
  auto raw =
      client_.send(Request{.method = Method::kPost, .url = url("/api/auth/login"), .body = "email=a&password=b"});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->status(), 400);
}

TEST_F(StandinService, ChatProbeNeedsATokenItIssued) {
  const Response signed_up =
      post("/api/auth/register", {{"email", "eve@example.com"}, {"password", "pass phrase"}, {"display_name", "Eve"}});
  ASSERT_EQ(signed_up.status(), 200);
  const std::string token = json::parse(signed_up.body)["token"];
  const Response signed_in = post("/api/auth/login", {{"email", "eve@example.com"}, {"password", "pass phrase"}});
  const std::string second = json::parse(signed_in.body)["token"];
  // Each sign-in issues a new token, distinct from the sign-up token.
  EXPECT_NE(token, second);

  const json probe = {{"max_tokens", 5},
                      {"messages", json::array({{{"content", "Hello, respond with just 'OK'."}, {"role", "user"}}})},
                      {"model", "zelka-cloud-1"}};
  struct Case {
    std::string name;
    std::vector<Header> headers;
    int status;
  };
  const Case cases[] = {
      {"sign-up token", {{"Authorization", "Bearer " + token}}, 200},
      {"sign-in token", {{"Authorization", "Bearer " + second}}, 200},
      {"no header", {}, 401},
      {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 401},
      {"token without scheme", {{"Authorization", token}}, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, 401},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401},
  };
  for (const Case& c : cases) {
    const Response response = post("/v1/chat/completions", probe, c.headers);
    EXPECT_EQ(response.status(), c.status) << c.name;
    const json answer = json::parse(response.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.name << ": " << response.body;
    if (c.status == 200) {
      EXPECT_EQ(answer["choices"][0]["message"]["content"], "OK") << c.name;
      EXPECT_EQ(answer["model"], "zelka-cloud-1") << c.name;
    } else {
      EXPECT_TRUE(answer["error"].is_string()) << c.name;
    }
  }
}

TEST_F(StandinService, UsersFileIsPrivateHoldsOnlyHashesAndSurvivesARestart) {
  const std::string password = "Sup3r-s3cret-pw";
  const Response signed_up =
      post("/api/auth/register", {{"email", "kim@example.com"}, {"password", password}, {"display_name", "Kim"}});
  ASSERT_EQ(signed_up.status(), 200);
  const std::string token = json::parse(signed_up.body)["token"];

  const auto users_file = data_ / "users.json";
  struct stat st {};
  ASSERT_EQ(::stat(users_file.c_str(), &st), 0);
  // Mode 0600: only the owner can read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = read_text(users_file);
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_EQ(stored.find(token), std::string::npos);
  const json doc = json::parse(stored);
  ASSERT_EQ(doc["users"].size(), 1u);
  const json& hash = doc["users"][0]["password"];
  EXPECT_EQ(hash["scheme"], "pbkdf2-sha256");
  EXPECT_GE(hash["iterations"].get<int>(), 100000);
  EXPECT_EQ(hash["salt"].get<std::string>().size(), 32u);
  // Only the lengths of the stored salt and hash texts are checked, not their values.
  EXPECT_EQ(hash["hash"].get<std::string>().size(), 64u);

  // A second account with the same password gets its own salt and hash.
  ASSERT_EQ(post("/api/auth/register", {{"email", "lee@example.com"}, {"password", password}, {"display_name", "Lee"}})
                .status(),
            200);
  const json two = json::parse(read_text(users_file));
  ASSERT_EQ(two["users"].size(), 2u);
  EXPECT_NE(two["users"][0]["password"]["salt"], two["users"][1]["password"]["salt"]);
  EXPECT_NE(two["users"][0]["password"]["hash"], two["users"][1]["password"]["hash"]);

  // After a restart the account is still there; tokens were in memory only.
  EXPECT_EQ(service_->stop(), 0);
  start();
  const json probe = {{"messages", json::array()}, {"model", "zelka-cloud-1"}};
  // The pre-restart token is refused, while the stored account still signs in and still blocks a
  // duplicate.
  EXPECT_EQ(post("/v1/chat/completions", probe, {{"Authorization", "Bearer " + token}}).status(), 401);
  EXPECT_EQ(post("/api/auth/login", {{"email", "kim@example.com"}, {"password", password}}).status(), 200);
  EXPECT_EQ(post("/api/auth/register", {{"email", "kim@example.com"}, {"password", password}, {"display_name", "K"}})
                .status(),
            409);

  // The log names requests, never what was in them.
  EXPECT_EQ(service_->stop(), 0);
  const std::string log = read_text(log_);
  EXPECT_NE(log.find("[standin-service] POST /api/auth/login 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

// No fixture here: each case spawns the service directly. An argument error should exit with 2,
// and a users file that is not JSON with 1.
TEST(StandinServiceStart, RefusesBadArgumentsAndABrokenUsersFile) {
  TempDir temp;
  write_bytes(temp / "data/users.json", "{not json");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--port"}, 2},
      {{"--port", "70000"}, 2},
      {{"--port", "12x"}, 2},
      {{"--unknown", "1"}, 2},
      {{"--port", "0", "--data-dir", (temp / "data").string()}, 1},
  };
  for (const Case& c : cases) {
    ServiceProcess process(c.args, temp / "log");
    // These processes exit without a stdout line, so first_line sees end of file and returns ""
    // before wait_exit reaps them.
    EXPECT_EQ(process.first_line(), "");
    EXPECT_EQ(process.wait_exit(), c.status);
  }
}

}  // namespace
}  // namespace zelka::net
