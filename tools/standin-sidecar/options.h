#pragma once
// Command line of the stand-in server. The application starts it with no
// arguments; the flags exist for tests and for development by hand.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zelka::standin {

inline constexpr std::uint16_t kDefaultPort = 9379;
inline constexpr std::chrono::milliseconds kDefaultDelay{20};
// Upper bound for the pause between fragments; anything longer is a typo.
inline constexpr std::chrono::milliseconds kMaxDelay{60'000};
inline constexpr std::uint64_t kMaxFragments = 10'000'000;
inline constexpr std::string_view kDelayEnvVar = "ZELKA_STANDIN_DELAY_MS";

struct Options {
  std::uint16_t port = kDefaultPort;
  std::chrono::milliseconds delay = kDefaultDelay;
  // Benchmarks: every chat request is answered with this file's text alone,
  // cut into `fragments` pieces of equal size (a UTF-8 character is never
  // split, so a piece may be a few bytes longer).
  std::optional<std::string> answer_file;
  std::uint64_t fragments = 0;  // 0 with answer_file: word-sized pieces
  bool show_help = false;
};

// Reads the arguments after the program name. `delay_env` is the value of
// ZELKA_STANDIN_DELAY_MS when set; the --delay-ms flag wins over it.
Result<Options> parse_options(std::span<const std::string_view> args, std::optional<std::string_view> delay_env);

std::string usage_text();

}  // namespace zelka::standin
