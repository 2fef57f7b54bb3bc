#pragma once

#include <array>
#include <cstdint>

namespace vorn::storage {

// The gear hash table of the content-defined chunker, and the same values shifted left by
// one bit for the first byte of each two-byte step.
extern const std::array<std::uint64_t, 256> kGear;
extern const std::array<std::uint64_t, 256> kGearShifted;

}  // namespace vorn::storage
