/*
 * Checks the sizes and flags of a fragment response and returns the text of the first rule it
 * breaks, or nullopt when all hold.
 */
#include "vorn-base/fragment_check.hpp"

namespace vorn::base {

std::optional<std::string_view> check_fragment_response(const FragmentDescription& fragment) {
  constexpr std::uint32_t kFragmented = 0x1;
  constexpr std::uint32_t kCompressionBits = 0xFE;
  if (fragment.size_payload == 0) return "fragment response has size_payload == 0";
  if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD)
    return "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  if (fragment.size_content < fragment.size_payload)
    return "fragment response size_payload exceeds size_content";
  // Only a fragmented response may have content above the threshold, and it may not carry a
  // compression bit: flags 0x3 are refused, 0x2 pass.
  const bool fragmented = (fragment.flags & kFragmented) != 0;
  if (fragmented && (fragment.flags & kCompressionBits) != 0)
    return "fragment response has both fragmented and compressed flags set";
  if (!fragmented && fragment.size_content > FRAGMENT_SIZE_THRESHOLD)
    return "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  return std::nullopt;
}

}  // namespace vorn::base
