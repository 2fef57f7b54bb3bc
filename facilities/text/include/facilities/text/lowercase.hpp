#pragma once

#include <string>
#include <string_view>

namespace facilities::text {

// The full Unicode lower-case mapping of the whole text (locale-independent: "İ" becomes
// "i̇", final sigma follows its context). Ill-formed UTF-8 is first made valid as utf8_lossy
// does. Never fails; thread-safe.
std::string unicode_lowercase(std::string_view text);

// The full Unicode upper-case mapping, under the same rules ("ß" becomes "SS", "ſ" "S").
std::string unicode_uppercase(std::string_view text);

}  // namespace facilities::text
