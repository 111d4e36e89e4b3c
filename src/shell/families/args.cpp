/*
 * Reads typed arguments out of a built-in call's JSON arguments and formats the errors for them.
 * Every reader starts from arg_member, so an absent member and an explicit null are the same.
 * Optional readers then yield none, and the others report the missing key. Each error names the
 * key, the command and what was expected.
 */
#include "shell/families/args.h"

#include <fmt/format.h>

namespace zelka::shell {

using nlohmann::json;

const json* arg_member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // Arguments that are not an object have no members at all.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::string missing_arg_text(std::string_view key, std::string_view command) {
  // For key "path" and command "image:from_path", this text names the key and the command twice,
  // in the error form the readers here share.
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string wrong_arg_text(std::string_view key, std::string_view command, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

std::string too_long_text(std::string_view key, std::string_view command) {
  // With kMaxTextArg at 4096, the expectation reads "a text of at most 4096 bytes".
  return wrong_arg_text(key, command, fmt::format("a text of at most {} bytes", kMaxTextArg));
}

Result<std::optional<bool>> optional_bool_arg(const json& args, std::string_view key, std::string_view command) {
  const json* v = arg_member(args, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return make_error(wrong_arg_text(key, command, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<bool> bool_arg(const json& args, std::string_view key, std::string_view command) {
  ZELKA_TRY(auto v, optional_bool_arg(args, key, command));
  if (!v.has_value()) return make_error(missing_arg_text(key, command));
  return *v;
}

Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view key, std::string_view command) {
  const json* v = arg_member(args, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return make_error(wrong_arg_text(key, command, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<int> positive_int_arg(const json& args, std::string_view key, std::string_view command, int max) {
  const json* v = arg_member(args, key);
  if (v == nullptr) return make_error(missing_arg_text(key, command));
  // Only a JSON number parsed as a non-negative integer passes: -1 and 2.0 are both refused here.
  if (!v->is_number_unsigned()) return make_error(wrong_arg_text(key, command, "a positive whole number"));
  const auto n = v->get<std::uint64_t>();
  // Zero is refused too. With max 4096, a width of 5000 gets the message "a whole number from 1 to
  // 4096".
  if (n == 0 || n > static_cast<std::uint64_t>(max)) {
    return make_error(wrong_arg_text(key, command, fmt::format("a whole number from 1 to {}", max)));
  }
  return static_cast<int>(n);
}

Result<std::vector<std::string>> text_list_arg(const json& args, std::string_view key, std::string_view command) {
  const json* v = arg_member(args, key);
  if (v == nullptr) return make_error(missing_arg_text(key, command));
  if (!v->is_array()) return make_error(wrong_arg_text(key, command, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_string()) return make_error(wrong_arg_text(key, command, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::uint8_t>> bytes_arg(const json& args, std::string_view key, std::string_view command,
                                            std::size_t max_size) {
  const json* v = arg_member(args, key);
  if (v == nullptr) return make_error(missing_arg_text(key, command));
  if (!v->is_array()) return make_error(wrong_arg_text(key, command, "an array of bytes"));
  // The length is checked before any element is read, so an over-long array is refused without
  // converting it.
  if (v->size() > max_size) {
    return make_error(wrong_arg_text(key, command, fmt::format("at most {} bytes", max_size)));
  }
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    // Elements must be unsigned integers up to 255: 256, -1 or 1.5 each refuse the whole array.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      return make_error(wrong_arg_text(key, command, "an array of bytes (whole numbers 0 to 255)"));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace zelka::shell
