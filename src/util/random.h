#pragma once
#include <cstdint>

namespace zelka {

// A 64-bit value from a per-thread generator seeded by the system's entropy.
std::uint64_t random_u64();

}  // namespace zelka
