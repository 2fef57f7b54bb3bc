#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorn::revision {

// The identity of one working copy: a version 7 UUID (time-ordered), kept as 16 bytes in the
// file "instance" of the repository folder. All zero means unknown.
struct InstanceId {
  std::array<std::uint8_t, 16> bytes{};

  static InstanceId generate();
  bool is_zero() const;
  // 32 lower-case hexadecimal digits, no hyphens.
  std::string to_string() const;
  friend bool operator==(const InstanceId&, const InstanceId&) = default;
};

}  // namespace vorn::revision
