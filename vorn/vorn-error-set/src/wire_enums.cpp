/*
 * Builds the errors for an enum read from the wire by an unrecognised name or by an index out of
 * range, and turns raw bytes into text through the lossy UTF-8 conversion.
 */
#include "vorn-error-set/wire_enums.hpp"

#include "facilities/text/utf8_lossy.hpp"

namespace vorn::error_set::detail {

WireEnumError unknown_variant(std::string_view received, std::span<const std::string_view> names) {
  std::string message = "unknown variant `";
  message += received;
  message += "`, expected ";
  // One name stands alone, two are joined by "or", more are "one of" a list.
  if (names.size() > 2) message += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before an entry, so none trails. Names a, b give "`a` or `b`"; a, b, c
    // give "one of `a`, `b`, `c`".
    if (i > 0) message += names.size() == 2 ? " or " : ", ";
    message += '`';
    message += names[i];
    message += '`';
  }
  return {WireEnumError::Reason::UnknownVariant, std::move(message)};
}

WireEnumError invalid_index(std::uint64_t index, std::size_t count) {
  return {WireEnumError::Reason::InvalidValue, "invalid value: integer `" + std::to_string(index) +
                                                   "`, expected variant index 0 <= i < " +
                                                   std::to_string(count)};
}

std::string lossy_text(std::span<const std::uint8_t> bytes) {
  return facilities::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vorn::error_set::detail
