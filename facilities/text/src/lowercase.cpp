/*
 * Maps UTF-8 text to lower or upper case. Pure ASCII is changed byte by byte; other text passes
 * through utf8_lossy, is widened to UTF-16, mapped by ICU and narrowed to UTF-8 again. If a
 * conversion or mapping step fails, the result is the utf8_lossy text with its case unchanged.
 */
#include "facilities/text/lowercase.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "facilities/text/utf8_lossy.hpp"

namespace facilities::text {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The full case mapping of `text` to lower or to upper case.
std::string map_case(std::string_view text, bool upper) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // With no buffer this call only measures: it sets `units` and reports an overflow, and the
  // status has to be cleared because ICU functions do nothing when handed a failure.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &units, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  // Full mappings can lengthen the text (one code unit to three at most).
  std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_units = upper ? u_strToUpper(lower.data(), static_cast<int32_t>(lower.size()),
                                                   wide.data(), units, "", &status)
                                    : u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                                   wide.data(), units, "", &status);
  if (U_FAILURE(status)) return valid;
  // A UTF-16 unit takes at most three bytes of UTF-8, since a surrogate pair is two units for four
  // bytes.
  std::string out(static_cast<std::size_t>(lower_units) * 3 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), lower_units,
              &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) { return map_case(text, false); }

std::string unicode_uppercase(std::string_view text) { return map_case(text, true); }

}  // namespace facilities::text
