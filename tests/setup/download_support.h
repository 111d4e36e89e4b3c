#pragma once
// Helpers shared by the download tests: reading the recorded events of one
// file key, waiting for a condition with a generous bound, and bytes that
// show a lost or reordered piece.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_harness.h"

namespace zelka::testing {

struct KeyEvents {
  std::vector<nlohmann::json> progress;
  std::vector<std::string> progress_text;  // payloads as sent, to see key order
  std::vector<std::string> errors;         // the "error" texts
  std::vector<std::string> error_text;
  std::vector<nlohmann::json> done;
  std::vector<std::string> done_text;
  std::vector<std::string> names;  // every event of this key, in order
  std::vector<std::string> other;  // events of no known name
};

inline KeyEvents events_of(const CoreHarness& h, std::string_view key) {
  KeyEvents out;
  const std::string k(key);
  for (const RecordedEvent& e : h.events()) {
    if (e.name.rfind(k + "-", 0) != 0) continue;
    out.names.push_back(e.name);
    if (e.name == k + "-download-progress") {
      out.progress.push_back(nlohmann::json::parse(e.payload));
      out.progress_text.push_back(e.payload);
    } else if (e.name == k + "-download-error") {
      out.errors.push_back(nlohmann::json::parse(e.payload).at("error").get<std::string>());
      out.error_text.push_back(e.payload);
    } else if (e.name == k + "-download-done") {
      out.done.push_back(nlohmann::json::parse(e.payload));
      out.done_text.push_back(e.payload);
    } else {
      out.other.push_back(e.name);
    }
  }
  return out;
}

// Polls until ready() holds; false after `limit`. Only a bound against a
// hang, never a measure of speed.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool key_active(CoreHarness& h, const std::string& key) {
  auto downloads = h.state().active_downloads.lock();
  return downloads && (*downloads)->count(key) > 0;
}

inline bool no_key_active(CoreHarness& h) {
  auto downloads = h.state().active_downloads.lock();
  return downloads && (*downloads)->empty();
}

// Waits until no task holds the application handle any more, so the harness
// is the one that destroys it (and its task pool) on the test's thread.
inline void wait_until_tasks_let_go(CoreHarness& h) {
  wait_for([&] { return h.app().use_count() == 1; });
}

// Bytes that differ from position to position.
inline std::string pattern(std::size_t size, std::size_t seed = 7) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i + seed) * 131 + (i + seed) / 251) & 0xFF);
  return out;
}

inline bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace zelka::testing
