#pragma once
#include <cstdint>

namespace zelka {

// A 64-bit value from a per-thread generator seeded by the system's entropy,
// seeded again in a forked child so that parent and child never share values.
std::uint64_t random_u64();

}  // namespace zelka
