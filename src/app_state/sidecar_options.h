#pragma once
// Where the local model server is reached and how long its start-up is given.
// The defaults are the fixed values the application runs with; tests move the
// server to a free port, shorten the waits and collect the log lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelka {

inline constexpr std::string_view kSidecarHost = "127.0.0.1";
inline constexpr std::uint16_t kSidecarPort = 9379;
inline constexpr std::string_view kHealthPath = "/health";
inline constexpr std::string_view kStatusPath = "/v1/status";

// A probe before a spawn only asks whether anything answers, so it gives up sooner.
inline constexpr std::chrono::milliseconds kProbeBeforeSpawnTimeout{2'000};
// Every other request to the server.
inline constexpr std::chrono::milliseconds kSidecarRequestTimeout{3'000};
// The time a freshly spawned server gets before its health is asked.
inline constexpr std::chrono::milliseconds kWaitAfterSpawn{3'000};

struct SidecarOptions {
  std::string host{kSidecarHost};
  std::uint16_t port = kSidecarPort;
  std::chrono::milliseconds probe_before_spawn_timeout = kProbeBeforeSpawnTimeout;
  std::chrono::milliseconds request_timeout = kSidecarRequestTimeout;
  std::chrono::milliseconds wait_after_spawn = kWaitAfterSpawn;
  // Spends the wait after a spawn; empty: the calling thread sleeps. The
  // command's worker may block here because the task pool starts a new worker
  // for every task that finds none idle.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // Receives each diagnostic line without its line feed; empty: standard error.
  std::function<void(std::string_view line)> log{};

  std::string health_url() const;
  std::string status_url() const;
  void wait(std::chrono::milliseconds duration) const;
  void write_log(std::string_view line) const;
};

}  // namespace zelka
