#pragma once
// The built dev bridge as a real child process on a free loopback port, with
// its own data directory, and the clients the tests talk to it with.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "standin_process.h"

namespace zelka::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string content_type;
  std::string allow_origin;
  std::string content_encoding;  // the body above is already decoded
};

class RunningBridge {
 public:
  // Starts the bridge with --port 0, --data-dir `data_dir` and `args`; waits
  // for its listening line. Fails the calling test (returns null) when it
  // never comes up.
  static std::unique_ptr<RunningBridge> start(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& args = {});

  int port() const { return port_; }
  ChildProcess& process() { return process_; }
  std::string output() const;

  // POST /ipc with this body, as the page's init script sends it.
  HttpAnswer post_ipc(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // One call; the envelope as parsed JSON (null when the answer is not JSON).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  HttpAnswer get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});

  // SIGTERM, then the wait status (bounded against a hang: -1 when it never ended).
  int terminate();

  RunningBridge(int port, ChildProcess process, std::filesystem::path output)
      : port_(port), process_(std::move(process)), output_(std::move(output)) {}

 private:
  int port_;
  ChildProcess process_;
  std::filesystem::path output_;
};

// One server-sent event as a reader sees it.
struct StreamedEvent {
  std::string name;
  std::string data;
};

// Follows GET /events on a thread of its own and collects the events.
class EventsClient {
 public:
  explicit EventsClient(int port);
  ~EventsClient();
  EventsClient(const EventsClient&) = delete;
  EventsClient& operator=(const EventsClient&) = delete;

  // Whether the stream's head arrived (the bridge follows from then on).
  bool wait_connected();
  // Waits until `done` holds for the events so far (at most 60 s); returns them.
  std::vector<StreamedEvent> wait_for(const std::function<bool(const std::vector<StreamedEvent>&)>& done);
  std::vector<StreamedEvent> events() const;

 private:
  void take(std::string_view bytes);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::vector<StreamedEvent> events_;
  bool connected_ = false;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zelka::testing
