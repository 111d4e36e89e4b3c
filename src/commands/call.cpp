/*
 * Implements Call's argument readers and its JSON answer. Each reader looks the key up in the
 * call's JSON arguments, treating a missing key and null alike. A wrong type becomes an error text
 * naming the key, the command and the value found, worded by describe. Args wraps these readers to
 * keep only the first error.
 */
#include "commands/call.h"

#include <fmt/format.h>

#include "store/json_text.h"

namespace zelka {

namespace {

// How the reader names a JSON value that has the wrong type.
std::string describe(const nlohmann::json& v) {
  // Strings are quoted and escaped by json_text, so hi reads as string "hi"; numbers keep their
  // JSON kind, so 3 reads as integer `3` and 3.5 as floating point `3.5`.
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: {
      std::string quoted;
      json_text::append_quoted(quoted, v.get_ref<const std::string&>());
      return "string " + quoted;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

Call::Call(AppHandlePtr app, std::string name, nlohmann::json args, ipc::Answerer answer)
    : app_(std::move(app)), name_(std::move(name)), args_(std::move(args)), answer_(std::move(answer)) {}

// Arguments that are not an object (e.g. a list) have no keys, so every lookup comes back missing.
const nlohmann::json* Call::arg(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// Every argument error reads: invalid args `title` for command `rename_conversation`: followed by
// the reason.
Error Call::arg_error(std::string_view key, std::string_view reason) const {
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason));
}

Result<std::string> Call::text(std::string_view key) const {
  const nlohmann::json* v = arg(key);
  // A null counts as missing for a required text.
  if (v == nullptr || v->is_null()) {
    return arg_error(key, fmt::format("command {} missing required key {}", name_, key));
  }
  if (!v->is_string()) return arg_error(key, fmt::format("invalid type: {}, expected a string", describe(*v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Call::optional_text(std::string_view key) const {
  const nlohmann::json* v = arg(key);
  // Absent and null both give an empty optional; only another kind is an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return arg_error(key, fmt::format("invalid type: {}, expected a string", describe(*v)));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::vector<std::string>>> Call::optional_text_list(std::string_view key) const {
  const nlohmann::json* v = arg(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
  // A null list counts as absent, while an empty array gives a present, empty vector.
  if (!v->is_array()) return arg_error(key, fmt::format("invalid type: {}, expected a sequence", describe(*v)));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& element : *v) {
    // A single non-string element fails the whole list, and the error describes that element.
    if (!element.is_string()) {
      return arg_error(key, fmt::format("invalid type: {}, expected a string", describe(element)));
    }
    out.push_back(element.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

// Serialises with to_json_text, then answers as ok_json does.
void Call::ok(const nlohmann::json& value) { ok_json(to_json_text(value)); }

}  // namespace zelka
