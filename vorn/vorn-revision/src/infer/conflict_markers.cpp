#include "vorn-revision/infer/conflict_markers.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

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
