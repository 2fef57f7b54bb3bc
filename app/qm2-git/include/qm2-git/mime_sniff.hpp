#pragma once

#include <optional>
#include <string_view>

namespace qm2::git {

// The MIME type that the leading bytes of a file announce, from a table of the signatures of
// common images, audio, video, archives, documents, fonts, executables and databases; nothing
// when no signature matches (an empty file included: it announces nothing).
std::optional<std::string_view> sniff_mime(std::string_view head);

// Binary when the sniffed type is an image, audio or video type or a non-text application
// type; when nothing is sniffed, when a zero byte occurs. Only the first 8,192 bytes count.
bool is_binary_content(std::string_view bytes);

}  // namespace qm2::git
