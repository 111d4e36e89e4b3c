#pragma once
// Shared pieces of the account tests: a stand-in remote service on loopback
// that answers as each test row says, a server that records requests byte for
// byte, and readers for the key and settings.json after a command.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_harness.h"
#include "servers.h"

namespace zelka::testing {

// How the stand-in service behaves for one row.
enum class Service {
  kAnswer,        // answers with the row's status, content type and body
  kNeverAnswers,  // takes the request and never answers
  kCloses,        // closes the connection without a word
  kStallsBody,    // sends a 200 head and part of the body, then goes quiet
  kBreaksBody,    // sends a head and part of the body, then closes
  kRefuses,       // nothing listens on the port
  kBadClient,     // the client cannot be built (its extra CA file is missing)
};

const char* service_name(Service s);

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// What reached the service.
struct Received {
  std::string method;
  std::string path;
  std::string content_type;
  std::string authorization;
  bool has_authorization = false;
  std::string body;
};

// One stand-in service for one row. Every POST path is answered alike.
class StandIn {
 public:
  StandIn(Service service, Answer answer);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The API base ("http://127.0.0.1:<port>/v1", with `suffix` after the port).
  std::string api_base(std::string_view suffix = "/v1") const;
  // Options for the harness: this service, the given time limit, and a CA file
  // that does not exist when the row wants the client build to fail.
  account::RemoteServiceOptions options(std::chrono::milliseconds total_timeout, std::string_view suffix = "/v1") const;

  std::vector<Received> received() const;
  // Connections that reached a raw server (0 for the library server).
  int raw_connections() const;

 private:
  Service service_;
  std::unique_ptr<HttplibServer> http_;
  std::unique_ptr<RawServer> raw_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// Accepts connections on 127.0.0.1 one at a time, reads each whole request
// (head and a body of the declared Content-Length), keeps its bytes, and
// answers every request with the same response text.
class CaptureServer {
 public:
  explicit CaptureServer(std::string response);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::string url(std::string_view path) const;
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string response_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The harness's view of the key and the settings file.
std::string key_in_memory(CoreHarness& h);                 // through get_api_key
std::optional<std::string> settings_text(CoreHarness& h);  // none when absent
std::optional<std::string> stored_key(CoreHarness& h);     // "api_key" of settings.json
unsigned file_mode(const std::filesystem::path& path);     // permission bits

// The pretty settings file holding just this key, as the store writes it.
std::string settings_with_key(std::string_view key);

}  // namespace zelka::testing
