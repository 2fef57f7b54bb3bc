#pragma once

#include <optional>
#include <string>

#include "vorn-base/vorn_text.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Texts as the client interface's records carry them (a block of length + 1 bytes ending in
// NUL, from the global allocator; the receiver frees it with base::vorn_text_release).

// Moves `text` into a new interface text; the owned text is released.
base::VornText string_into_c_string(std::string&& text);
// The same for a path's display text; the path is released.
base::VornText shared_path_into_c_string(SharedPath&& path);
// An interface text taken back as an owned text, undecodable bytes as U+FFFD; none for an
// empty text. The interface block is freed either way.
std::optional<std::string> display_to_string(base::VornText&& text);

}  // namespace vorn::revision
