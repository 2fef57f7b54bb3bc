#include "qm2-git/mime_sniff.hpp"

#include <array>
#include <cstddef>

#include "qm2-git/binary_detector.hpp"

namespace qm2::git {

namespace {

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view mime;
};

using namespace std::string_view_literals;

// Checked in order; the first match decides. Two-letter marks such as "BM" and "MZ" are left
// out: plain text may begin with them, and those formats hold zero bytes anyway.
constexpr std::array kSignatures = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{8, "WEBP"sv, "image/webp"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "\x76\x2f\x31\x01"sv, "image/x-exr"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xff\xfb"sv, "audio/mpeg"},
    Signature{8, "WAVE"sv, "audio/x-wav"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{8, "AVI "sv, "video/x-msvideo"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0,
              "\xfd"
              "7zXZ\0"sv,
              "application/x-xz"},
    Signature{0, "(\xb5/\xfd"sv, "application/zstd"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0,
              "\x7f"
              "ELF"sv,
              "application/x-executable"},
    Signature{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    Signature{0, "BLENDER"sv, "application/x-blender"},
    Signature{0, "<?xml"sv, "application/xml"},
    Signature{0, "#!/bin/sh"sv, "application/x-sh"},
};

constexpr std::size_t kSniffWindow = 8192;

}  // namespace

std::optional<std::string_view> sniff_mime(std::string_view head) {
  for (const auto& s : kSignatures) {
    if (head.size() >= s.offset + s.magic.size() &&
        head.substr(s.offset, s.magic.size()) == s.magic)
      return s.mime;
  }
  return std::nullopt;
}

bool is_binary_content(std::string_view bytes) {
  const auto window = bytes.substr(0, kSniffWindow);
  if (auto mime = sniff_mime(window); mime && mime->size() >= 6) {
    if (mime->starts_with("image/") || mime->starts_with("audio/") || mime->starts_with("video/"))
      return true;
    if (mime->starts_with("application/")) return !is_text_application_mime(*mime);
  }
  return window.find('\0') != std::string_view::npos;
}

}  // namespace qm2::git
