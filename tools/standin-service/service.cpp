#include "service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zelka::standin {

namespace {

using nlohmann::json;

constexpr char kJson[] = "application/json";
constexpr char kOctetStream[] = "application/octet-stream";
// Both limits count bytes, not characters: a display name of 101 two-byte UTF-8 characters is 202
// bytes and is already refused.
constexpr std::size_t kMaxDisplayNameBytes = 200;
constexpr std::size_t kMaxEmailBytes = 254;

// Owns one descriptor and closes it on destruction, and it cannot be copied. serve_file holds it
// in a shared_ptr captured by the content provider, so the descriptor stays open until the last
// read, after serve_file has returned.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// For example, a failed login gives status 401 with {"error":"Invalid email or password"}.
void reply_error(httplib::Response& res, int status, std::string_view text) {
  reply(res, status, json{{"error", text}});
}

// Streams the file in pieces: setup files run to hundreds of MB.
void serve_file(const std::filesystem::path& path, httplib::Response& res) {
  // A missing file and an unreadable file both answer 404.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return;
  }
  // The descriptor is wrapped before fstat, so the early return below still closes it through the
  // handle's destructor.
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st {};
  // A directory opens read-only without error, so it is this regular-file test that turns a folder
  // name into a 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return;
  }
  // The announced length is the file size at request time. The provider is then called with
  // successive offsets and remaining lengths until that many bytes are out.
  res.set_content_provider(static_cast<std::size_t>(st.st_size), kOctetStream,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::array<char, 64 * 1024> buffer;
                             // At most 64 KiB go out per call, so a 300 MiB file takes about 4800
                             // calls.
                             const std::size_t want = std::min(length, buffer.size());
                             // pread reads at an explicit offset and leaves the descriptor's
                             // position alone, so each call reads exactly the range it was asked
                             // for.
                             const ssize_t n = ::pread(file->get(), buffer.data(), want, static_cast<off_t>(offset));
                             if (n <= 0) return false;  // the file shrank or broke: cut the response off
                             // A false return from the sink also ends the response.
                             return sink.write(buffer.data(), static_cast<std::size_t>(n));
                           });
}

void serve_download(const ServiceOptions& options, std::string_view folder, std::string_view name,
                    httplib::Response& res) {
  // The name comes from the URL. This check runs before the files folder is consulted, so a bad
  // name answers 400 even when no folder is set.
  if (!is_plain_file_name(name)) {
    res.status = 400;
    res.set_content("Bad file name", "text/plain");
    return;
  }
  if (!options.files_dir) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return;
  }
  // For example, files_dir /srv/files, folder sidecar/linux and name tool.bin give
  // /srv/files/sidecar/linux/tool.bin.
  serve_file(*options.files_dir / std::filesystem::path(folder) / std::string(name), res);
}

// The text member `key` of a JSON object, or nothing.
std::optional<std::string> text_member(const json& body, const char* key) {
  // A body that failed to parse is a discarded value and not an object, so invalid JSON reads here
  // as a missing member.
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool plausible_email(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes) return false;
  const std::size_t at = email.find('@');
  // There must be exactly one '@' with at least one byte on each side: "a@b" passes, while "@b",
  // "a@" and "a@b@c" fail.
  if (at == 0 || at == std::string_view::npos || at + 1 >= email.size()) return false;
  if (email.find('@', at + 1) != std::string_view::npos) return false;
  for (const char c : email) {
    // Spaces, control bytes and DEL are refused, but bytes from 0x80 up pass, so non-ASCII
    // addresses are accepted.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void handle_register(AccountStore& accounts, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  const auto display_name = text_member(body, "display_name");
  // A number or null in any of the three fields gets the same 400 as a missing field.
  if (!email || !password || !display_name) {
    return reply_error(res, 400, "Expected a JSON object with the texts email, password and display_name");
  }
  if (!plausible_email(*email)) return reply_error(res, 400, "Please enter a valid email address");
  // This compares the password's byte length against the minimum declared with the account store.
  if (password->size() < kMinPasswordBytes) {
    return reply_error(res, 400, fmt::format("Password must be at least {} characters", kMinPasswordBytes));
  }
  if (display_name->size() > kMaxDisplayNameBytes) return reply_error(res, 400, "Display name is too long");

  // The store is reached only after every shape check. Its status then picks the session reply, a
  // 409 or a 500.
  const RegisterResult result = accounts.register_user(*email, *password, *display_name);
  switch (result.status) {
    case RegisterStatus::kCreated:
      return reply(res, 200, json{{"token", result.session.token}, {"user", result.session.user}});
    case RegisterStatus::kTaken: return reply_error(res, 409, "An account with this email already exists");
    case RegisterStatus::kNotStored: return reply_error(res, 500, "The account could not be stored");
  }
}

void handle_login(AccountStore& accounts, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  if (!email || !password) return reply_error(res, 400, "Expected a JSON object with the texts email and password");
  const auto session = accounts.login(*email, *password);
  // An unknown email and a wrong password give the same 401 text, so the reply does not say which
  // one failed.
  if (!session) return reply_error(res, 401, "Invalid email or password");
  reply(res, 200, json{{"token", session->token}, {"user", session->user}});
}

void handle_completion(AccountStore& accounts, const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = req.get_header_value("Authorization");
  // The header must start with "Bearer " and carry at least one more byte; "Bearer " alone fails
  // the length test.
  const bool bearer = authorization.size() > kBearer.size() && authorization.compare(0, kBearer.size(), kBearer) == 0;
  if (!bearer || !accounts.is_valid_token(std::string_view(authorization).substr(kBearer.size()))) {
    return reply_error(res, 401, "Invalid or missing API key");
  }
  const json body = json::parse(req.body, nullptr, false);
  // Only the presence of a messages list is checked; its entries are never read.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return reply_error(res, 400, "Expected a JSON object with a messages list");
  }
  // A missing or non-string model falls back to kProbeModelFallback, and the chosen name is echoed
  // in the reply.
  const auto model = text_member(body, "model").value_or(kProbeModelFallback);
  const auto created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Only created and model vary. The rest is fixed: one choice with the assistant content "OK",
  // and token counts of 0, 1 and 1.
  reply(res, 200,
        json{{"id", "chatcmpl-standin"},
             {"object", "chat.completion"},
             {"created", created},
             {"model", model},
             {"choices",
              json::array({json{
                  {"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}, {"finish_reason", "stop"}}})},
             {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 1}, {"total_tokens", 1}}}});
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL are refused; UTF-8 sequences pass.
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// options and accounts are captured by reference, so both must outlive the server's listening
// loop.
void add_routes(httplib::Server& server, const ServiceOptions& options, AccountStore& accounts) {
  // The path is matched after percent-decoding, so an encoded "/" lands in
  // the captured name and is refused there.
  server.Get(R"(/sidecar/linux/(.+))", [&options](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is everything after sidecar/linux/. It may contain further slashes, which
    // is_plain_file_name refuses with 400.
    serve_download(options, "sidecar/linux", req.matches[1].str(), res);
  });
  server.Get("/models/desktop.litertlm", [&options](const httplib::Request&, httplib::Response& res) {
    serve_download(options, "models", "desktop.litertlm", res);
  });
  server.Post("/api/auth/register", [&accounts](const httplib::Request& req, httplib::Response& res) {
    handle_register(accounts, req, res);
  });
  server.Post("/api/auth/login",
              [&accounts](const httplib::Request& req, httplib::Response& res) { handle_login(accounts, req, res); });
  server.Post("/v1/chat/completions", [&accounts](const httplib::Request& req, httplib::Response& res) {
    handle_completion(accounts, req, res);
  });
}

}  // namespace zelka::standin
