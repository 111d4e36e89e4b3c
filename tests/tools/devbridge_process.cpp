/*
 * Runs the built dev bridge as a child process and talks to it over loopback HTTP.
 * RunningBridge::start spawns it with port 0 and polls its output log for the listening line to
 * learn the port. post_ipc, call and get each open a fresh httplib client on that port, and
 * terminate sends SIGTERM and then polls for the wait status. EventsClient keeps one GET /events
 * open on its own thread and splits the streamed bytes into server-sent events under a mutex. It
 * wakes waiters through one condition variable whenever the connection state or the event list
 * changes, and its destructor stops and joins that thread.
 */
#include "devbridge_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

// The bridge prints this prefix, then the chosen port and a newline; start reads the digits
// between the prefix and that newline.
constexpr std::string_view kListening = "devbridge listening on http://127.0.0.1:";
// Bounds against a hang; no test asserts on how long anything took.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Also bounds wait_connected and wait_for, which report no timeout and just return what they have
// when it runs out.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// A request that got no response leaves every field at its default, so status 0 marks no answer;
// an absent header comes back as an empty string.
HttpAnswer answer_of(const httplib::Result& result) {
  HttpAnswer out;
  if (!result) return out;
  out.status = result->status;
  out.body = result->body;
  out.content_type = result->get_header_value("Content-Type");
  out.allow_origin = result->get_header_value("Access-Control-Allow-Origin");
  out.content_encoding = result->get_header_value("Content-Encoding");
  return out;
}

// httplib::Headers is a multimap, so a name given twice is sent twice rather than replaced.
httplib::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& list) {
  httplib::Headers out;
  for (const auto& [name, value] : list) out.emplace(name, value);
  return out;
}

}  // namespace

std::unique_ptr<RunningBridge> RunningBridge::start(const std::filesystem::path& data_dir,
                                                    const std::vector<std::string>& args) {
  // The log sits beside the data directory rather than in it, so the bridge's own files are not
  // mixed with its output.
  const std::filesystem::path output = data_dir.parent_path() / "devbridge-output.log";
  // Port 0 lets the system pick a free port; the caller's args come after these fixed ones.
  std::vector<std::string> full_args{"--port", "0", "--data-dir", data_dir.string()};
  full_args.insert(full_args.end(), args.begin(), args.end());
  // A developer's key must not change what the page is told.
  std::vector<std::string> env;
  for (const std::string& entry : clean_environment()) {
    if (!entry.starts_with("ZELKA_API_KEY=")) env.push_back(entry);
  }
  ChildProcess child = ChildProcess::spawn(DEVBRIDGE_EXE, full_args, env, output);

  // Polls every 10 ms. A line counts only once its newline is in the log, so a port number that is
  // only partly written is never parsed.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // try_wait gives a value once the child has exited, and then the listening line can no longer
    // appear.
    if (child.try_wait()) break;
    const std::string text = read_file(output);
    if (const auto at = text.find(kListening); at != std::string::npos) {
      const auto end = text.find('\n', at);
      if (end != std::string::npos) {
        // Example: a log holding the prefix followed by "41523\n" takes the five characters
        // between the prefix and the newline, so the port is 41523.
        const int port = std::stoi(text.substr(at + kListening.size(), end - at - kListening.size()));
        return std::make_unique<RunningBridge>(port, std::move(child), output);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached on timeout or when the child exited first; the log shows why.
  ADD_FAILURE() << "the dev bridge did not come up; its output:\n" << read_file(output);
  return nullptr;
}

// Reads the whole log again on each call, so it holds everything the bridge has written so far.
std::string RunningBridge::output() const { return read_file(output_); }

HttpAnswer RunningBridge::post_ipc(const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  // Each call builds its own client, so calls made from several threads at once share no
  // connection.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  return answer_of(client.Post("/ipc", headers_of(headers), body, "application/json"));
}

nlohmann::json RunningBridge::call(const std::string& cmd, const nlohmann::json& args) {
  // The body sent is {"cmd":cmd,"args":args}. Parsing with exceptions off yields a discarded value
  // instead of throwing when the body is not JSON, including the empty body of a request that got
  // no answer.
  const HttpAnswer answer = post_ipc(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  return nlohmann::json::parse(answer.body, nullptr, false);
}

HttpAnswer RunningBridge::get(const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  return answer_of(client.Get(target.c_str(), headers_of(headers)));
}

int RunningBridge::terminate() {
  // Polls instead of blocking in a wait, so a bridge that ignores SIGTERM costs at most kWaitLimit
  // and then yields -1.
  process_.send_signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = process_.try_wait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

EventsClient::EventsClient(int port) {
  // The lambdas capture this, so the thread must be joined before any member is destroyed, as the
  // destructor does.
  thread_ = std::thread([this, port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(60));
    // Returns only when the server closes the stream, a handler returns false, or 60 s pass with
    // no data.
    client.Get(
        "/events",
        [this](const httplib::Response& response) {
          // Runs once, when the head arrives. Returning false for a status other than 200 ends the
          // request before any body is read, and the thread then marks the stream ended.
          std::lock_guard lock(mutex_);
          connected_ = response.status == 200;
          changed_.notify_all();
          return connected_;
        },
        [this](const char* data, std::size_t size) {
          take(std::string_view(data, size));
          // The bridge writes at least a keep-alive every few seconds, so a
          // stop is noticed soon after it is asked for.
          return !stop_.load();
        });
    // Reached however the request ended, so waiters stop as soon as the stream is gone.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

EventsClient::~EventsClient() {
  // The flag is read only when the next chunk arrives, so join waits for that chunk or for the
  // connection to end.
  stop_ = true;
  thread_.join();
}

// Chunks may split anywhere, so bytes gather in pending_ and only blocks ended by a blank line are
// parsed; a partial block waits for the next call. Example: "event: mark\ndata: 3\n\n" gives name
// "mark" and data "3", and two data lines are joined with a newline.
void EventsClient::take(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    const std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    StreamedEvent event;
    bool any = false;
    std::size_t start = 0;
    // Using <= also reads a last line that has no newline; after the last line, start becomes size
    // + 1 and the loop ends.
    while (start <= block.size()) {
      auto line_end = block.find('\n', start);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string_view line(block.data() + start, line_end - start);
      if (line.starts_with("event: ")) {
        event.name = line.substr(7);
        any = true;
      } else if (line.starts_with("data: ")) {
        if (!event.data.empty()) event.data.push_back('\n');
        event.data.append(line.substr(6));
        any = true;
      }
      start = line_end + 1;
    }
    if (any) events_.push_back(std::move(event));  // comments alone are keep-alives
  }
  // Notifies even when no block completed, since waiters re-check their own predicates.
  changed_.notify_all();
}

bool EventsClient::wait_connected() {
  std::unique_lock lock(mutex_);
  // False when the head was not a 200, when the stream ended first, or when kWaitLimit ran out.
  changed_.wait_for(lock, kWaitLimit, [&] { return connected_ || ended_; });
  return connected_;
}

std::vector<StreamedEvent> EventsClient::wait_for(const std::function<bool(const std::vector<StreamedEvent>&)>& done) {
  std::unique_lock lock(mutex_);
  // done is called under the lock with the list so far. The list is returned whether done held,
  // the stream ended or time ran out, so callers must check it themselves.
  changed_.wait_for(lock, kWaitLimit, [&] { return done(events_) || ended_; });
  return events_;
}

// Returns a copy, so the caller can read it while the reader thread keeps appending.
std::vector<StreamedEvent> EventsClient::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace zelka::testing
