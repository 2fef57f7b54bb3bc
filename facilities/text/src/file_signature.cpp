/*
 * Guesses a file's MIME type from its first bytes. The lookup walks a fixed table of byte patterns
 * in order and returns the type of the first entry whose one or two patterns both match, so the
 * order of the table decides between entries that share leading bytes. Only when no entry fits is
 * the start tested for an HTML tag, and when that fails too the result is empty. There is no state
 * besides the constant tables, and the returned name points into a string literal, so it stays
 * valid after the input is gone.
 */
#include "facilities/text/file_signature.hpp"

#include <array>
#include <cctype>

namespace facilities::text {

namespace {

using namespace std::string_view_literals;

// A run of bytes expected at a fixed distance from the start of the file. The default, with no
// bytes, matches any input, which lets a signature leave its second pattern out.
struct Pattern {
  std::size_t offset = 0;
  // Written as ""sv literals in the table, because the suffix keeps the full length where the
  // pattern holds zero bytes; a view built from a plain char pointer would end at the first zero.
  // A hex escape takes in every hex digit that follows it, so a pattern whose next letter is one,
  // such as "\x7f" before "ELF", is split into two adjacent literals.
  std::string_view bytes;
};

// One table row. Both patterns must match for the row to count, and several rows may name the same
// type when a format has more than one possible start.
struct Signature {
  std::string_view mime;
  Pattern first;
  // Tells apart formats with a common container header: "RIFF" at 0 is shared, and the bytes at 8
  // ("WEBP", "WAVE" or "AVI ") decide the type. A RIFF file with another tag there matches none of
  // these rows.
  Pattern second = {};
};

// Checked in order, so the narrower forms come before the broader ones that share their
// leading bytes (Canon raw before TIFF, the zip-based formats before zip, the ISO media
// brands before plain MP4, "#!AMR" before scripts). Two-letter marks that plain text may
// begin with ("BM", "MZ") need a second pattern.
constexpr std::array kSignatures = {
    // Images.
    Signature{"image/png", {0, "\x89PNG\r\n\x1a\n"sv}},
    Signature{"image/jpeg", {0, "\xff\xd8\xff"sv}},
    Signature{"image/gif", {0, "GIF87a"sv}},
    Signature{"image/gif", {0, "GIF89a"sv}},
    Signature{"image/webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    Signature{"image/bmp", {0, "BM"sv}, {6, "\0\0\0\0"sv}},
    Signature{"image/x-canon-cr2", {0, "II*\0"sv}, {8, "CR"sv}},
    Signature{"image/tiff", {0, "II*\0"sv}},
    Signature{"image/tiff", {0, "MM\0*"sv}},
    Signature{"image/vnd.adobe.photoshop", {0, "8BPS"sv}},
    Signature{"image/vnd.microsoft.icon", {0, "\0\0\x01\0"sv}},
    Signature{"image/x-icns", {0, "icns"sv}},
    Signature{"image/x-exr", {0, "\x76\x2f\x31\x01"sv}},
    Signature{"image/heif", {4, "ftypheic"sv}},
    Signature{"image/heif", {4, "ftypmif1"sv}},
    Signature{"image/avif", {4, "ftypavif"sv}},
    Signature{"image/jxl", {0, "\xff\x0a"sv}},
    Signature{"image/jxl", {0, "\0\0\0\x0cJXL \r\n\x87\n"sv}},
    Signature{"image/jp2", {0, "\0\0\0\x0cjP  \r\n\x87\n"sv}},
    Signature{"image/vnd.ms-photo", {0, "II\xbc"sv}},
    Signature{"image/vnd-ms.dds", {0, "DDS \x7c\0\0\0"sv}},
    Signature{"image/ktx", {0, "\xabKTX 11\xbb\r\n\x1a\n"sv}},
    Signature{"image/ktx2", {0, "\xabKTX 20\xbb\r\n\x1a\n"sv}},
    Signature{"image/x-xcf", {0, "gimp xcf "sv}},
    Signature{"image/qoi", {0, "qoif"sv}},
    Signature{"image/x-olympus-orf", {0, "IIRO\x08\0\0\0"sv}},
    Signature{"image/x-fujifilm-raf", {0, "FUJIFILMCCD-RAW"sv}},
    // Audio.
    Signature{"audio/mpeg", {0, "ID3"sv}},
    Signature{"audio/mpeg", {0, "\xff\xfb"sv}},
    Signature{"audio/mpeg", {0, "\xff\xf3"sv}},
    Signature{"audio/mpeg", {0, "\xff\xf2"sv}},
    Signature{"audio/aac", {0, "\xff\xf1"sv}},
    Signature{"audio/aac", {0, "\xff\xf9"sv}},
    Signature{"audio/x-wav", {0, "RIFF"sv}, {8, "WAVE"sv}},
    Signature{"audio/x-flac", {0, "fLaC"sv}},
    Signature{"audio/ogg", {0, "OggS"sv}},
    Signature{"audio/x-aiff", {0, "FORM"sv}, {8, "AIFF"sv}},
    Signature{"audio/midi", {0, "MThd"sv}},
    Signature{"audio/amr", {0, "#!AMR"sv}},
    Signature{"audio/x-m4a", {4, "ftypM4A"sv}},
    Signature{"audio/x-ape", {0, "MAC \x96\x0f"sv}},
    Signature{"audio/x-dsf", {0, "DSD "sv}},
    // Video.
    Signature{"video/quicktime", {4, "ftypqt"sv}},
    Signature{"video/3gpp", {4, "ftyp3gp"sv}},
    Signature{"video/mp4", {4, "ftyp"sv}},
    Signature{"video/quicktime", {4, "moov"sv}},
    Signature{"video/x-msvideo", {0, "RIFF"sv}, {8, "AVI "sv}},
    Signature{"video/x-matroska", {0, "\x1a\x45\xdf\xa3"sv}},
    Signature{"video/x-flv", {0, "FLV\x01"sv}},
    Signature{"video/mpeg", {0, "\0\0\x01\xba"sv}},
    Signature{"video/mpeg", {0, "\0\0\x01\xb3"sv}},
    Signature{"video/x-ms-asf", {0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"sv}},
    // Archives and compressed streams.
    Signature{"application/epub+zip", {0, "PK\x03\x04"sv}, {30, "mimetypeapplication/epub+zip"sv}},
    Signature{"application/vnd.oasis.opendocument.text",
              {0, "PK\x03\x04"sv},
              {30, "mimetypeapplication/vnd.oasis.opendocument.text"sv}},
    Signature{"application/vnd.oasis.opendocument.spreadsheet",
              {0, "PK\x03\x04"sv},
              {30, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet"sv}},
    Signature{"application/zip", {0, "PK\x03\x04"sv}},
    Signature{"application/zip", {0, "PK\x05\x06"sv}},
    Signature{"application/zip", {0, "PK\x07\x08"sv}},
    Signature{"application/gzip", {0, "\x1f\x8b"sv}},
    Signature{"application/x-7z-compressed", {0, "7z\xbc\xaf\x27\x1c"sv}},
    Signature{"application/vnd.rar", {0, "Rar!\x1a\x07"sv}},
    Signature{"application/x-bzip2", {0, "BZh"sv}},
    Signature{"application/x-xz",
              {0,
               "\xfd"
               "7zXZ\0"sv}},
    Signature{"application/zstd", {0, "\x28\xb5\x2f\xfd"sv}},
    Signature{"application/x-lz4", {0, "\x04\x22\x4d\x18"sv}},
    Signature{"application/x-lzip", {0, "LZIP"sv}},
    Signature{"application/x-compress", {0, "\x1f\x9d"sv}},
    Signature{"application/x-tar", {257, "ustar"sv}},
    Signature{"application/x-rpm", {0, "\xed\xab\xee\xdb"sv}},
    Signature{"application/vnd.debian.binary-package", {0, "!<arch>\ndebian"sv}},
    Signature{"application/x-archive", {0, "!<arch>\n"sv}},
    Signature{"application/vnd.ms-cab-compressed", {0, "MSCF\0\0\0\0"sv}},
    Signature{"application/x-ms-wim", {0, "MSWIM\0\0\0"sv}},
    // Documents.
    Signature{"application/pdf", {0, "%PDF-"sv}},
    Signature{"application/x-font-type1", {0, "%!PS-AdobeFont"sv}},
    Signature{"application/postscript", {0, "%!PS"sv}},
    Signature{"application/rtf", {0, "{\\rtf"sv}},
    Signature{"application/x-ole-storage", {0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv}},
    Signature{"application/x-mobipocket-ebook", {60, "BOOKMOBI"sv}},
    Signature{"image/vnd.djvu", {0, "AT&TFORM"sv}},
    Signature{"application/vnd.ms-htmlhelp", {0, "ITSF\x03\0\0\0"sv}},
    Signature{"application/x-ms-shortcut", {0, "L\0\0\0\x01\x14\x02\0"sv}},
    // Fonts.
    Signature{"font/woff", {0, "wOFF"sv}},
    Signature{"font/woff2", {0, "wOF2"sv}},
    Signature{"font/otf", {0, "OTTO"sv}},
    Signature{"font/ttf", {0, "\0\x01\0\0\0"sv}},
    Signature{"font/collection", {0, "ttcf"sv}},
    // Executables and code.
    Signature{"application/x-executable",
              {0,
               "\x7f"
               "ELF"sv}},
    Signature{"application/x-mach-binary", {0, "\xcf\xfa\xed\xfe"sv}},
    Signature{"application/x-mach-binary", {0, "\xce\xfa\xed\xfe"sv}},
    Signature{"application/x-mach-binary", {0, "\xfe\xed\xfa\xce"sv}},
    Signature{"application/x-mach-binary", {0, "\xfe\xed\xfa\xcf"sv}},
    Signature{"application/java-vm", {0, "\xca\xfe\xba\xbe"sv}},
    Signature{"application/vnd.microsoft.portable-executable", {0, "MZ"sv}, {2, "\x90\0"sv}},
    Signature{"application/vnd.android.dex", {0, "dex\n"sv}},
    Signature{"application/wasm", {0, "\0asm"sv}},
    Signature{"application/x-lua-bytecode", {0, "\x1bLua"sv}},
    Signature{"application/x-llvm-bitcode", {0, "BC\xc0\xde"sv}},
    Signature{"application/x-google-chrome-extension", {0, "Cr24"sv}},
    Signature{"application/x-nintendo-nes-rom", {0, "NES\x1a"sv}},
    // Data files and scenes.
    Signature{"application/vnd.sqlite3", {0, "SQLite format 3\0"sv}},
    Signature{"application/x-blender", {0, "BLENDER"sv}},
    Signature{"application/x-fbx", {0, "Kaydara FBX Binary  \0"sv}},
    Signature{"model/gltf-binary", {0, "glTF"sv}},
    Signature{"application/x-unityfs", {0, "UnityFS\0"sv}},
    Signature{"application/x-hdf5", {0, "\x89HDF\r\n\x1a\n"sv}},
    Signature{"application/vnd.apache.parquet", {0, "PAR1"sv}},
    Signature{"application/vnd.apache.arrow.file", {0, "ARROW1"sv}},
    Signature{"application/avro", {0, "Obj\x01"sv}},
    Signature{"application/vnd.tcpdump.pcap", {0, "\xd4\xc3\xb2\xa1"sv}},
    Signature{"application/vnd.tcpdump.pcap", {0, "\xa1\xb2\xc3\xd4"sv}},
    Signature{"application/x-pcapng", {0, "\x0a\x0d\x0d\x0a"sv}},
    // Text.
    Signature{"text/xml", {0, "<?xml"sv}},
    Signature{"text/x-shellscript", {0, "#!"sv}},
};

// Compares exact bytes, with no case folding. A pattern that would run past the end of `head`
// simply does not match, so a short or empty `head` is no error but can miss types. The deepest
// pattern in the table is "ustar" at 257, which needs at least 257 + 5 = 262 bytes.
bool matches(std::string_view head, const Pattern& p) {
  // The size test must come before substr, which throws when the offset is past the end and
  // otherwise returns a shorter view.
  return p.bytes.empty() || (head.size() >= p.offset + p.bytes.size() &&
                             head.substr(p.offset, p.bytes.size()) == p.bytes);
}

// The tags an HTML document may start with (after white space), matched in any letter case
// and followed by a blank or ">" ("<!--" by anything).
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
};

// Looks for an opening tag at the first byte that is not white space. Text or other markup before
// the tag means no match, as the search does not go on further into the document.
bool starts_html(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' ||
                             head[i] == '\r' || head[i] == '\f')) {
    ++i;
  }
  const std::string_view rest = head.substr(i);
  // A comment opener needs no following blank or ">", so it is tested apart from the tag list, and
  // it is enough even at the very end of `head`.
  if (rest.starts_with("<!--")) return true;
  for (std::string_view tag : kHtmlTags) {
    // The byte after the tag is read below, so the input must be longer than the tag itself: "<p"
    // alone is not taken for HTML, while "<p>" is.
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      // The list is in upper case, so only the input is folded. The cast keeps bytes from 0x80 up
      // from reaching toupper as negative values, for which its behaviour is undefined.
      same = std::toupper(static_cast<unsigned char>(rest[k])) == tag[k];
    }
    // The closing test keeps short tags from matching longer words. For "<br>", the entry "<B"
    // agrees on two letters but is followed by "r", so the loop goes on until "<BR", which is
    // followed by ">". "<pre>" matches no entry.
    if (same && (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) return true;
  }
  return false;
}

}  // namespace

// Only the bytes given are examined, so the caller decides how much of the file to pass. An empty
// `head` gives nullopt, since each row's first pattern has at least one byte.
std::optional<std::string_view> sniff_file_type(std::string_view head) {
  for (const Signature& s : kSignatures) {
    // The first hit ends the search. A new row must therefore stand before any row whose patterns
    // also match its files: "%!PS-AdobeFont" would never be reached if it came after "%!PS".
    if (matches(head, s.first) && matches(head, s.second)) return s.mime;
  }
  // HTML comes last because it is the loosest test, skipping white space and ignoring case; exact
  // byte signatures take precedence.
  if (starts_html(head)) return "text/html"sv;
  return std::nullopt;
}

}  // namespace facilities::text
