/*
 * Answers two questions for serving embedded files: which asset a request path names, and which
 * MIME type a file name gets. Paths are matched, not resolved: find_asset drops leading slashes,
 * turns an empty path into index.html, and gives null for dot segments, empty segments and
 * backslashes.
 */
#include "facilities/webview/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace facilities::webview {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  // Looking for the dot only after the last slash keeps folder names out of it: "dir.d/noext" has
  // no extension.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, mime] : kTypes)
    if (e == ext) return mime;
  return "application/octet-stream";
}

const Asset* find_asset(AssetTable table, std::string_view request_path) {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  if (request_path.find('\\') != std::string_view::npos) return nullptr;
  std::string_view rest = request_path;
  // Checks one segment per round. For "js//app.js" the first cut leaves "/app.js", whose first
  // segment is empty.
  while (!rest.empty()) {
    auto cut = rest.find('/');
    auto part = rest.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return nullptr;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
    // A trailing slash, as in "js/", would otherwise end the loop as if the path were valid.
    if (rest.empty()) return nullptr;
  }
  for (const auto& asset : table)
    if (asset.path == request_path) return &asset;
  return nullptr;
}

}  // namespace facilities::webview
