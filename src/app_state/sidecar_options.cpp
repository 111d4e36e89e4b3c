/*
 * Builds the model server's URLs from its host and port, and sends waits and log lines to the
 * hooks a host set, or else sleeps the calling thread and writes to standard error.
 */
#include "app_state/sidecar_options.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

namespace zelka {

std::string SidecarOptions::health_url() const { return fmt::format("http://{}:{}{}", host, port, kHealthPath); }

std::string SidecarOptions::status_url() const { return fmt::format("http://{}:{}{}", host, port, kStatusPath); }

void SidecarOptions::wait(std::chrono::milliseconds duration) const {
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void SidecarOptions::write_log(std::string_view line) const {
  if (log) {
    log(line);
    return;
  }
  // One write per line, so lines of different threads never interleave.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace zelka
