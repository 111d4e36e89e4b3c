#pragma once
// Reading the arguments of the development tools' command lines.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelka {

// The whole text as a decimal number without a sign; nothing when it is
// empty, holds anything else or does not fit in 64 bits.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// One argument split at its "=" when it is "--name=value", so that both
// "--port 9000" and "--port=9000" work.
struct Flag {
  std::string_view name;
  std::optional<std::string_view> inline_value;
};

inline Flag split_flag(std::string_view arg) {
  const auto eq = arg.find('=');
  if (arg.starts_with("--") && eq != std::string_view::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  return {arg, std::nullopt};
}

}  // namespace zelka
