#pragma once
// Command line of the dev bridge. Development and tests only: the shipped
// program takes no arguments and has none of these knobs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::devbridge {

// The longest test-only hold of the first setup check; anything longer is a typo.
inline constexpr std::chrono::milliseconds kMaxSetupStatusDelay{60'000};

struct Options {
  std::uint16_t port = 0;                     // 0: a free port, printed once listening
  std::filesystem::path data_dir;             // the application data directory; required
  std::optional<std::string> download_base;   // replaces the built-in download address
  std::optional<std::string> sidecar_sha256;  // replaces the pinned runtime digest
  // Holds the first get_setup_status this long before it runs, so a test can
  // see the page's checking screen.
  std::chrono::milliseconds setup_status_delay{0};
  // Scripts served to every page ahead of its own (test_hooks.h), in order.
  std::vector<std::filesystem::path> serve_hooks;
  bool show_help = false;
};

// Reads the arguments after the program name; "--flag value" and
// "--flag=value" both work.
Result<Options> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace zelka::devbridge
