/*
 * Converts between C++ text and VornText: two functions build a VornText from text they take over,
 * and the third turns one back into a string and releases it.
 */
#include "vorn-revision/util/interface_text.hpp"

#include <utility>

#include "facilities/text/utf8_lossy.hpp"

namespace vorn::revision {

base::VornText string_into_c_string(std::string&& text) {
  std::string owned = std::move(text);
  return base::vorn_text_from(owned);
}

base::VornText shared_path_into_c_string(SharedPath&& path) {
  SharedPath owned = std::move(path);
  return base::vorn_text_from(owned.display());
}

std::optional<std::string> display_to_string(base::VornText&& text) {
  // The caller's value is left empty, so the text released below cannot be reached through it
  // again.
  base::VornText taken = std::exchange(text, base::VornText{});
  std::optional<std::string> out;
  if (taken.len != 0) out = facilities::text::utf8_lossy(taken.view());
  base::vorn_text_release(taken);
  return out;
}

}  // namespace vorn::revision
