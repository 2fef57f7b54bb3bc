#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace facilities::text {

// The MIME type that the leading bytes of a file announce, from a table of the signatures of
// common images, audio, video, archives, documents, fonts, executables and data files, tried
// in a fixed order (the first match decides). Three text types are among them: "text/xml"
// ("<?xml"), "text/html" (a leading HTML tag, after white space, in any letter case) and
// "text/x-shellscript" ("#!"). Nothing when no signature matches (the empty head included).
std::optional<std::string_view> sniff_file_type(std::string_view head);

}  // namespace facilities::text
