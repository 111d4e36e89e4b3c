/*
 * Dumps compact JSON, replacing invalid UTF-8 instead of throwing.
 */
#include "util/json_answer.h"

namespace zelka {

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelka
