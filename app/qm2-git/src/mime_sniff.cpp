/*
 * Judges content by its first 8192 bytes: a recognised MIME type decides where it can, and
 * otherwise a NUL byte marks it as binary.
 */
#include "qm2-git/mime_sniff.hpp"

#include <cstddef>

#include "facilities/text/file_signature.hpp"
#include "qm2-git/binary_detector.hpp"

namespace qm2::git {

namespace {

constexpr std::size_t kSniffWindow = 8192;

}  // namespace

bool is_binary_content(std::string_view bytes) {
  const auto window = bytes.substr(0, kSniffWindow);
  if (auto mime = facilities::text::sniff_file_type(window); mime && mime->size() >= 6) {
    if (mime->starts_with("image/") || mime->starts_with("audio/") || mime->starts_with("video/"))
      return true;
    if (mime->starts_with("application/")) return !is_text_application_mime(*mime);
  }
  // A type outside those groups, or none, falls through to here.
  return window.find('\0') != std::string_view::npos;
}

}  // namespace qm2::git
