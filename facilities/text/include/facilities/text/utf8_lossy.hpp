#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace facilities::text {

// Returns `bytes` as valid UTF-8: well-formed sequences are copied unchanged and every
// maximal ill-formed subpart (a lead byte with its valid continuation bytes, cut short; or a
// lone byte that can start nothing) becomes one U+FFFD. Surrogate code points (ED A0..BF)
// and overlong forms are ill-formed. This is the replacement rule the Unicode standard
// recommends, so texts shown to users match what other conforming tools show.
// Never fails; thread-safe.
std::string utf8_lossy(std::string_view bytes);

// The path's native bytes, converted as utf8_lossy does. Linux paths are byte strings with
// no guaranteed encoding; this is the form for display, logs and JSON, not for reopening.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// True when `bytes` is well-formed UTF-8 (utf8_lossy would return it unchanged).
bool is_valid_utf8(std::string_view bytes);

}  // namespace facilities::text
