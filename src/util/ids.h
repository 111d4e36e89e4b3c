#pragma once
#include <chrono>
#include <string>

namespace zelka {

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

// RFC 3339 text of a UTC time: the fraction only when there is one, in 3, 6 or
// 9 digits (milli-, micro-, nanoseconds), and the offset written "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The current time in that form; read once per command.
std::string now_rfc3339();

}  // namespace zelka
