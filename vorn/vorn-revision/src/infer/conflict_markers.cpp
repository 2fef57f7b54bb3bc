#include "vorn-revision/infer/conflict_markers.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/text_prefix.hpp"

namespace vorn::revision {

namespace {

enum class LineVerdict { Marker, NotText, Ordinary };

LineVerdict classify(std::span<const std::uint8_t> line) {
  switch (io::classify_marker_line(line)) {
    case io::MarkerLine::Marker:
      return LineVerdict::Marker;
    case io::MarkerLine::NotText:
      return LineVerdict::NotText;
    case io::MarkerLine::Ordinary:
      break;
  }
  return LineVerdict::Ordinary;
}

// A line without a line feed is carried across blocks; once the carry outgrows a block it is
// folded so a file without line feeds never holds more than about two blocks. Only the
// line's first 8 bytes (the marker test) and whether it is valid UTF-8 decide its verdict.
// Returns false when the folded part already makes the line not text.
bool fold_carry(std::vector<std::uint8_t>& carry) {
  if (carry.size() <= kConflictScanBlock) return true;
  // Cut before the last code point's lead byte: validity of the two parts then adds up.
  std::size_t cut = carry.size();
  for (int back = 0; back < 3 && cut > 0 && (carry[cut - 1] & 0xC0) == 0x80; ++back) --cut;
  if (cut > 0 && carry[cut - 1] >= 0xC0) --cut;
  const std::string_view done(reinterpret_cast<const char*>(carry.data()), cut);
  if (!facilities::text::is_valid_utf8(done)) return false;
  const bool marker =
      classify(std::span<const std::uint8_t>(carry.data(), 8)) == LineVerdict::Marker;
  static constexpr std::string_view kMarkerHead = "<<<<<<< ", kPlainHead = "xxxxxxxx";
  const std::string_view head = marker ? kMarkerHead : kPlainHead;
  std::vector<std::uint8_t> folded(head.begin(), head.end());
  folded.insert(folded.end(), carry.begin() + static_cast<std::ptrdiff_t>(cut), carry.end());
  carry = std::move(folded);
  return true;
}

bool has_utf16_mark(const io::IoBytes& head) {
  if (head.size() < 2) return false;
  const std::uint8_t a = head.data()[0], b = head.data()[1];
  return (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF);
}

}  // namespace

io::IoResult<bool> file_has_conflict_markers(const std::filesystem::path& path) {
  auto opened = io::io_open_with_prefix(path, io::IoOpenOptions::read_only(), kConflictScanBlock);
  if (!opened) return false;  // nothing to scan; the writer meets the failure itself
  const io::IoFile& file = opened->file;
  const std::uint64_t length = std::max<std::uint64_t>(opened->metadata.len, opened->prefix.size());

  if (has_utf16_mark(opened->prefix)) {
    io::IoBytes whole = std::move(opened->prefix);
    if (whole.size() < length) {
      auto read = file.read_exact_at(0, static_cast<std::size_t>(length));
      if (!read) return std::unexpected(std::move(read.error()));
      whole = std::move(*read);
    }
    return io::contains_conflict_markers(io::decode_text_with_bom(whole.span()));
  }

  std::vector<std::uint8_t> carry;
  io::IoBytes block = std::move(opened->prefix);
  std::uint64_t offset = 0;
  while (true) {
    const std::uint8_t* p = block.data();
    const std::uint8_t* end = p + block.size();
    while (p != end) {  // an empty block may have no storage at all: memchr takes none
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', end - p));
      if (lf == nullptr) break;
      LineVerdict v;
      if (!carry.empty()) {
        carry.insert(carry.end(), p, lf);
        v = classify(carry);
        carry.clear();
      } else {
        v = classify(std::span<const std::uint8_t>(p, lf));
      }
      if (v == LineVerdict::Marker) return true;
      if (v == LineVerdict::NotText) return false;
      p = lf + 1;
    }
    carry.insert(carry.end(), p, end);
    if (!fold_carry(carry)) return false;
    offset += block.size();
    if (offset >= length || block.empty()) break;
    const auto next =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kConflictScanBlock));
    auto read = file.read_exact_at(offset, next);
    if (!read) return std::unexpected(std::move(read.error()));
    block = std::move(*read);
  }
  return !carry.empty() && classify(carry) == LineVerdict::Marker;
}

}  // namespace vorn::revision
