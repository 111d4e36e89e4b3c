#pragma once
// Answers of the built-ins that report JSON values: the value itself, sizes
// and positions (in physical pixels).

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace zelka::shell {

inline void ok(WindowCall& call, const nlohmann::json& value) { call.answer.ok_json(value.dump()); }

inline nlohmann::json size_json(int width, int height) { return nlohmann::json{{"width", width}, {"height", height}}; }
inline nlohmann::json position_json(int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; }

}  // namespace zelka::shell
