#pragma once
// JSON text of an answer or an event's payload.

#include <nlohmann/json.hpp>
#include <string>

namespace zelka {

// Converts a value to JSON text for an answer. Object keys come out in
// ascending byte order (nlohmann's objects are ordered maps); bytes of a text
// that are not UTF-8 come out as U+FFFD.
std::string to_json_text(const nlohmann::json& value);

}  // namespace zelka
