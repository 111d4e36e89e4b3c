#pragma once
// Numbers read from text given on a command line.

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

}  // namespace zelka
