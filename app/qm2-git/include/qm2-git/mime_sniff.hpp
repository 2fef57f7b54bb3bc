#pragma once

#include <string_view>

namespace qm2::git {

// Binary when the file signature table (facilities/text) names an image, audio or video type
// or a non-text application type; when it names nothing, when a zero byte occurs. Only the
// first 8,192 bytes count.
bool is_binary_content(std::string_view bytes);

}  // namespace qm2::git
