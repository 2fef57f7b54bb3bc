/*
 * Creates instance ids from the bytes of a version 7 UUID, tests them for all zeros and renders
 * them as the hex text that goes into the metadata addresses.
 */
#include "vorn-revision/instance_id.hpp"

#include <algorithm>

#include "facilities/text/hex.hpp"
#include "facilities/text/uuid.hpp"

namespace vorn::revision {

InstanceId InstanceId::generate() {
  InstanceId id;
  const facilities::text::Uuid u = facilities::text::uuid_v7();
  std::copy(u.bytes.begin(), u.bytes.end(), id.bytes.begin());
  return id;
}

bool InstanceId::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string InstanceId::to_string() const { return facilities::text::hex_encode(bytes); }

}  // namespace vorn::revision
