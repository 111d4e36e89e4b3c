#pragma once
// The HTTP side of the stand-in: the routes of the local model server on
// 127.0.0.1, with the cross-origin headers the page needs because it is
// served from the application's own URI scheme.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "options.h"

namespace zelka::standin {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr const char* kModelFileName = "desktop.litertlm";

class StandinServer {
 public:
  // `model_path` is looked at on every status request, so dropping the model
  // file in or taking it away shows up without a restart.
  StandinServer(const Options& options, std::filesystem::path model_path);
  // With a fixed answer (see Options::answer_file) every chat request gets it.
  StandinServer(const Options& options, std::filesystem::path model_path, std::optional<std::string> fixed_answer);
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Takes the port on the loopback address; false when it cannot be had.
  [[nodiscard]] bool bind();

  // Answers requests until stop(); returns once every connection has ended.
  // False when the server ended without being asked to.
  [[nodiscard]] bool serve();

  // Callable from any thread, before or during serve(). Streams under way are
  // cut at their next fragment so that shutting down never waits for them.
  void stop();

 private:
  void install_routes();
  bool model_present() const;
  // Sleeps the fragment delay; false when the server is stopping.
  bool pause_between_fragments();

  Options options_;
  std::filesystem::path model_path_;
  std::optional<std::string> fixed_answer_;
  httplib::Server server_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool serving_ = false;

  std::atomic<std::uint64_t> next_chunk_id_{0};
};

}  // namespace zelka::standin
