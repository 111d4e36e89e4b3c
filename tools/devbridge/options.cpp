/*
 * Turns the bridge's command-line words into an Options value, checking each flag's value as it is
 * read and stopping at the first bad one with an error that names the flag. split_flag separates
 * each word, so a value may follow "=" in the same word or come as the next word. Every known flag
 * except --help and -h takes a value. --download-base goes through parse_base, and a missing
 * --data-dir is an error unless help was asked for; usage_text is what main prints with --help or
 * after an error.
 */
#include "options.h"

#include <fmt/format.h>

#include "common/command_line.h"
#include "setup/sha256.h"

namespace zelka::devbridge {
namespace {

// Only a service address: scheme and authority, nothing after them, since the
// download paths are appended to it as they are.
Result<std::string> parse_base(std::string_view text) {
  std::size_t scheme_size = 0;
  if (text.starts_with("http://")) {
    scheme_size = 7;
  } else if (text.starts_with("https://")) {
    scheme_size = 8;
  } else {
    return make_error(fmt::format("--download-base needs an http:// or https:// address, not \"{}\"", text));
  }
  std::string_view rest = text.substr(scheme_size);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos) {
    return make_error(
        fmt::format("--download-base takes a scheme and host only (like http://127.0.0.1:9411), not \"{}\"", text));
  }
  return std::string(text.substr(0, scheme_size + rest.size()));
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  bool have_data_dir = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const Flag flag = split_flag(args[i]);
    // An inline "=value" wins. Otherwise the next word is consumed by advancing i, so "--port
    // 8080" uses two words and the loop resumes after both. A next word that looks like a flag is
    // still taken as the value.
    auto take_value = [&]() -> std::optional<std::string_view> {
      if (flag.inline_value) return flag.inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };

    // Help takes no value and does not stop parsing, so a bad later word still returns an error.
    if (flag.name == "--help" || flag.name == "-h") {
      options.show_help = true;
      continue;
    }
    // Names outside this list are refused before any value is taken, so a stray positional word is
    // reported as unknown.
    if (flag.name != "--port" && flag.name != "--data-dir" && flag.name != "--download-base" &&
        flag.name != "--sidecar-sha256" && flag.name != "--setup-status-delay-ms" && flag.name != "--serve-hooks") {
      return make_error(fmt::format("unknown argument \"{}\"", args[i]));
    }
    const auto value = take_value();
    // Reached by a flag that is the last word and has no "=" part.
    if (!value) return make_error(fmt::format("{} needs a value", flag.name));

    // A repeated flag overwrites the earlier value, except --serve-hooks, which accumulates.
    if (flag.name == "--port") {
      const auto port = parse_unsigned(*value);
      // The range is checked before the narrowing cast, so 65536 is an error rather than wrapping
      // to 0; 0 itself is allowed.
      if (!port || *port > 65535)
        return make_error(fmt::format("--port needs a number from 0 to 65535, not \"{}\"", *value));
      options.port = static_cast<std::uint16_t>(*port);
    } else if (flag.name == "--data-dir") {
      if (value->empty()) return make_error("--data-dir needs a directory");
      // Absolute, so the store and the downloads do not depend on where the
      // bridge was started.
      std::error_code ec;
      // A relative path is resolved against the directory the bridge was started in.
      options.data_dir = std::filesystem::absolute(std::filesystem::path(*value), ec);
      if (ec) return make_error(fmt::format("--data-dir: {}", ec.message()));
      have_data_dir = true;
    } else if (flag.name == "--download-base") {
      auto base = parse_base(*value);
      if (!base) return std::move(base).take_error();
      options.download_base = std::move(*base);
    } else if (flag.name == "--sidecar-sha256") {
      if (!is_sha256_hex(*value))
        return make_error(fmt::format("--sidecar-sha256 needs 64 hex digits, not \"{}\"", *value));
      options.sidecar_sha256 = std::string(*value);
    } else if (flag.name == "--serve-hooks") {
      if (value->empty()) return make_error("--serve-hooks needs a file");
      // Kept in command-line order, which is the order the scripts are later joined in.
      options.serve_hooks.emplace_back(*value);
    } else {
      // Only --setup-status-delay-ms is left for this branch.
      const auto ms = parse_unsigned(*value);
      // Compared as an unsigned number before conversion, so a huge value cannot overflow the
      // duration's representation.
      if (!ms || *ms > static_cast<std::uint64_t>(kMaxSetupStatusDelay.count())) {
        return make_error(fmt::format("--setup-status-delay-ms needs a number from 0 to {}, not \"{}\"",
                                      kMaxSetupStatusDelay.count(), *value));
      }
      options.setup_status_delay = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
    }
  }
  if (!options.show_help && !have_data_dir) {
    // Never the real per-user directory by accident: the bridge is for tests
    // and development, and says where its data goes.
    return make_error("--data-dir is required");
  }
  return options;
}

std::string usage_text() {
  return "usage: devbridge --data-dir DIR [--port N] [--download-base URL] [--sidecar-sha256 HEX]\n"
         "                 [--setup-status-delay-ms N] [--serve-hooks FILE]...\n"
         "Serves the embedded interface and the program's commands on http://127.0.0.1:N for a browser.\n"
         "  --data-dir DIR              the application data directory (conversations, settings, setup files)\n"
         "  --port N                    the port; 0 (the default) picks a free one\n"
         "  --download-base URL         fetch the setup files from this service (scheme and host)\n"
         "  --sidecar-sha256 HEX        the digest a downloaded model server executable must match\n"
         "  --setup-status-delay-ms N   hold the first get_setup_status this long (tests)\n"
         "  --serve-hooks FILE          run this script in every page before the page's own (tests; repeatable)\n"
         "The first line on standard output names the address once connections are accepted.\n";
}

}  // namespace zelka::devbridge
