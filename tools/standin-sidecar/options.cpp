/*
 * Turns the arguments after the program name into Options, checking each value as it is read and
 * stopping at the first bad one with a one-sentence error. A flag's value is either attached to
 * the flag or taken from the next argument. Repeated flags overwrite earlier ones. Checks that
 * span several flags, and the environment delay, run only after the loop, so flag order does not
 * matter.
 */
#include "options.h"

#include <fmt/format.h>

#include "common/command_line.h"

namespace zelka::standin {
namespace {

// Port 0 is refused along with anything above 65535, so the cast below never truncates.
Result<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_unsigned(text);
  if (!value || *value == 0 || *value > 65535) {
    return make_error(fmt::format("--port needs a number from 1 to 65535, not \"{}\"", text));
  }
  return static_cast<std::uint16_t>(*value);
}

// `source` names the flag or the environment variable, so the message points at whichever one held
// the bad text.
Result<std::chrono::milliseconds> parse_delay(std::string_view text, std::string_view source) {
  const auto value = parse_unsigned(text);
  if (!value || *value > static_cast<std::uint64_t>(kMaxDelay.count())) {
    return make_error(
        fmt::format("{} needs a number of milliseconds from 0 to {}, not \"{}\"", source, kMaxDelay.count(), text));
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args, std::optional<std::string_view> delay_env) {
  Options options;
  bool delay_from_flag = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const Flag flag = split_flag(args[i]);
    // With no attached value this consumes the next argument by advancing `i`. For {"--port",
    // "8080"}, `i` goes 0 to 1, and the loop's ++i then moves past "8080" so it is never read as a
    // flag.
    auto take_value = [&]() -> std::optional<std::string_view> {
      if (flag.inline_value) return flag.inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };

    // Help does not end parsing, so an unknown argument after it still fails.
    if (flag.name == "--help" || flag.name == "-h") {
      options.show_help = true;
    } else if (flag.name == "--port") {
      const auto value = take_value();
      if (!value) return make_error("--port needs a value");
      auto port = parse_port(*value);
      if (!port) return std::move(port).take_error();
      options.port = *port;
    } else if (flag.name == "--delay-ms") {
      const auto value = take_value();
      if (!value) return make_error("--delay-ms needs a value");
      auto delay = parse_delay(*value, "--delay-ms");
      if (!delay) return std::move(delay).take_error();
      options.delay = *delay;
      delay_from_flag = true;
    } else if (flag.name == "--answer-file") {
      const auto value = take_value();
      if (!value || value->empty()) return make_error("--answer-file needs a file");
      options.answer_file = std::string(*value);
    } else if (flag.name == "--fragments") {
      const auto value = take_value();
      // A missing value yields nullopt and falls into the same error as a bad number.
      const auto count = value ? parse_unsigned(*value) : std::nullopt;
      if (!count || *count == 0 || *count > kMaxFragments) {
        return make_error(fmt::format("--fragments needs a number from 1 to {}", kMaxFragments));
      }
      options.fragments = *count;
    } else {
      return make_error(fmt::format("unknown argument \"{}\"", args[i]));
    }
  }

  // Checked after the loop, so "--fragments 4 --answer-file F" passes too.
  if (options.fragments != 0 && !options.answer_file) {
    return make_error("--fragments goes with --answer-file");
  }

  // A bad value in the environment is reported rather than ignored: silently
  // falling back to the default would hide the mistake from whoever set it.
  if (!delay_from_flag && delay_env) {
    auto delay = parse_delay(*delay_env, kDelayEnvVar);
    if (!delay) return std::move(delay).take_error();
    options.delay = *delay;
  }
  return options;
}

std::string usage_text() {
  return fmt::format(
      "usage: standin-sidecar [--port N] [--delay-ms N] [--answer-file F [--fragments N]]\n"
      "  Stands in for the local model server on http://127.0.0.1:N (default {}).\n"
      "  --delay-ms N  pause between streamed fragments (default {}, or {})\n"
      "  --answer-file F  answer every chat request with the text of F alone\n"
      "  --fragments N  stream that text in N pieces of equal size\n",
      kDefaultPort, kDefaultDelay.count(), kDelayEnvVar);
}

}  // namespace zelka::standin
