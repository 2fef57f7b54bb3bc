#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::base {

// The largest payload of any fragment description, and the largest content of one that is
// not a fragmented entry.
inline constexpr std::uint32_t FRAGMENT_SIZE_THRESHOLD = 262'144;

// The fields of a fragment description that the storage service sends with stored content.
// flags bit 0: fragmented entry (a fragment list standing for larger content); bits 1..7:
// the payload is compressed; higher bits are not examined here.
struct FragmentDescription {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
};

// Rejects descriptions no valid fragment can have, before a payload is trusted or a buffer
// is sized from them. Returns nothing when acceptable, else a constant rejection text (the
// first failing check wins). Pure and allocation-free.
std::optional<std::string_view> check_fragment_response(const FragmentDescription& fragment);

}  // namespace vorn::base
