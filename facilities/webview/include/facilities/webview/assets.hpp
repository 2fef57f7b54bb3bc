#pragma once

#include <span>
#include <string_view>

namespace facilities::webview {

// One file of the front end, compiled into the executable (see cmake/embed.cmake).
struct Asset {
  std::string_view path;  // relative, "/"-separated, e.g. "index.html" or "js/app.js"
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

// The embedded files of one front end. The storage is static; the table never changes.
using AssetTable = std::span<const Asset>;

// The MIME type served for a file name, by its extension (lower-case compare);
// "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

// The asset for a request path: leading "/" removed, "" means "index.html". Null when the
// table has no such file; a path with a "." or ".." component or a backslash never matches.
const Asset* find_asset(AssetTable table, std::string_view request_path);

}  // namespace facilities::webview
