#pragma once
// Readers of built-in arguments beyond the texts of builtin_args.h. Their
// errors have the same shape: they name the key, the command and the reason.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::shell {

// The member `key` of the arguments, or null when it is absent or null.
const nlohmann::json* arg_member(const nlohmann::json& args, std::string_view key);

std::string missing_arg_text(std::string_view key, std::string_view command);
std::string wrong_arg_text(std::string_view key, std::string_view command, std::string_view expected);

// The longest text a built-in takes as a name, title or id.
inline constexpr std::size_t kMaxTextArg = 4096;
// The error for a text argument longer than kMaxTextArg.
std::string too_long_text(std::string_view key, std::string_view command);

// An optional boolean: none when absent or null.
Result<std::optional<bool>> optional_bool_arg(const nlohmann::json& args, std::string_view key,
                                              std::string_view command);
// A boolean that must be given.
Result<bool> bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

// An optional text: none when absent or null.
Result<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view key,
                                                     std::string_view command);

// A whole number in [1, max].
Result<int> positive_int_arg(const nlohmann::json& args, std::string_view key, std::string_view command, int max);

// An array of texts.
Result<std::vector<std::string>> text_list_arg(const nlohmann::json& args, std::string_view key,
                                               std::string_view command);

// Bytes given as an array of whole numbers 0 to 255; at most `max_size` of them.
Result<std::vector<std::uint8_t>> bytes_arg(const nlohmann::json& args, std::string_view key, std::string_view command,
                                            std::size_t max_size);

}  // namespace zelka::shell
