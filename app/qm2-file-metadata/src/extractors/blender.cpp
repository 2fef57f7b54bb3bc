#include "qm2-file-metadata/extractors/blender.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

// Blender writes the preview (TEST) right after the render settings, at the start of the
// file: the walk gives up on a block that would end this far in.
constexpr std::uint64_t kMaxWalk = 64ull << 20;
// The preview block: its size and the pixels it can hold within the decode limit.
constexpr std::uint64_t kMaxPreviewBlock = 8 + img::kMaxDecodedBytes;

// The file's bytes, produced on demand as the walk moves forward: plain bytes as they are,
// compressed ones inflated chunk by chunk into a window that holds only what the walk asked
// for last. Bytes it skips are inflated and dropped, so memory stays flat whatever sizes the
// blocks declare.
class Source {
 public:
  explicit Source(std::span<const std::uint8_t> in) : in_(in) {
    if (in.size() >= 2 && in[0] == 0x1F && in[1] == 0x8B) {
      kind_ = Kind::Gzip;
      std::memset(&z_, 0, sizeof z_);
      z_.next_in = const_cast<Bytef*>(in.data());
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
      if (inflateInit2(&z_, 15 + 16) != Z_OK) error_ = "gzip: cannot start the inflater";
    } else if (in.size() >= 4 && in[0] == 0x28 && in[1] == 0xB5 && in[2] == 0x2F && in[3] == 0xFD) {
      kind_ = Kind::Zstd;
      zstd_.reset(ZSTD_createDStream());
      zin_ = {in.data(), in.size(), 0};
    }
  }
  ~Source() {
    if (kind_ == Kind::Gzip) inflateEnd(&z_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Makes the bytes [pos, pos + n) available when the file has them; bytes before `pos` are
  // let go (REQUIRES: `pos` no earlier than that of the previous call). False at the end (or
  // on an error, which error() then names).
  bool ensure(std::uint64_t pos, std::uint64_t n) {
    if (kind_ == Kind::Plain) return pos <= in_.size() && n <= in_.size() - pos;
    if (pos > base_) {
      const std::uint64_t drop = std::min<std::uint64_t>(pos - base_, window_.size());
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
      base_ = pos;
    }
    while (base_ + window_.size() < pos + n) {
      if (done_ || !error_.empty()) return false;
      pull();
    }
    return true;
  }
  // The bytes available from `pos` (within the last ensure's range).
  std::span<const std::uint8_t> view(std::uint64_t pos) const {
    if (kind_ == Kind::Plain) return pos <= in_.size() ? in_.subspan(pos) : in_.subspan(0, 0);
    if (pos < base_ || pos > base_ + window_.size()) return {};
    return std::span<const std::uint8_t>(window_).subspan(pos - base_);
  }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Plain, Gzip, Zstd };

  // Keeps the part of a freshly inflated chunk at or after the window's start.
  void take(const std::uint8_t* chunk, std::size_t n) {
    const std::uint64_t end = produced_ + n;
    if (end > base_) {
      const std::size_t skip = produced_ >= base_ ? 0 : static_cast<std::size_t>(base_ - produced_);
      window_.insert(window_.end(), chunk + skip, chunk + n);
    }
    produced_ = end;
  }

  void pull() {
    std::uint8_t chunk[65536];
    if (kind_ == Kind::Gzip) {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      take(chunk, sizeof chunk - z_.avail_out);
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc != Z_OK) {
        error_ = std::string("gzip: ") + (z_.msg              ? z_.msg
                                          : rc == Z_BUF_ERROR ? "unexpected end of file"
                                                              : "corrupt data");
      }
      return;
    }
    ZSTD_outBuffer out{chunk, sizeof chunk, 0};
    const std::size_t rc = ZSTD_decompressStream(zstd_.get(), &out, &zin_);
    take(chunk, out.pos);
    if (ZSTD_isError(rc)) {
      error_ = std::string("zstd: ") + ZSTD_getErrorName(rc);
    } else if (zin_.pos == zin_.size && out.pos < out.size) {
      if (rc != 0) error_ = "zstd: incomplete frame";
      done_ = true;
    }
  }

  struct ZstdFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
  };

  std::span<const std::uint8_t> in_;
  Kind kind_ = Kind::Plain;
  z_stream z_{};
  std::unique_ptr<ZSTD_DStream, ZstdFree> zstd_;
  ZSTD_inBuffer zin_{};
  std::vector<std::uint8_t> window_;
  std::uint64_t base_ = 0;      // stream offset of window_[0]
  std::uint64_t produced_ = 0;  // bytes inflated so far
  bool done_ = false;
  std::string error_;
};

}  // namespace

core::ExtractResult<core::Extraction> BlenderExtractor::extract(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t max_size,
                                                                std::string_view,
                                                                std::string_view) const {
  Source src(bytes);
  auto fail = [&](std::string text) {
    // A decompression failure is the reason when it stopped the walk.
    return std::unexpected(
        ExtractError::failed(src.error().empty() ? std::move(text) : src.error()));
  };
  src.ensure(0, 64 + 7);
  auto d = src.view(0);
  if (d.size() < 12 || std::memcmp(d.data(), "BLENDER", 7) != 0) return fail("not a Blender file");
  std::size_t header = 12;
  const bool has_length = d[7] >= '0' && d[7] <= '9';
  if (has_length) {
    std::size_t i = 7, value = 0;
    while (i < d.size() && i < 7 + 3 && d[i] >= '0' && d[i] <= '9')
      value = value * 10 + (d[i++] - '0');
    if (value < 12 || value > 64 || value > d.size()) return fail("unreadable header length");
    header = value;
  }
  std::size_t pointer = 0;
  std::size_t at = 7;
  for (; at < header; ++at) {
    if (d[at] == '_' || d[at] == '-') {
      pointer = d[at] == '_' ? 4 : 8;
      break;
    }
  }
  if (pointer == 0) return fail("invalid pointer size");
  bool big_endian = false, found_endian = false;
  for (std::size_t k = at + 1; k < header; ++k) {
    if (d[k] == 'v' || d[k] == 'V') {
      big_endian = d[k] == 'V';
      found_endian = true;
      break;
    }
  }
  if (!found_endian) return fail("invalid endian");
  // `n` bytes at stream offset `off`, which the last ensure made available.
  auto read = [&](std::uint64_t off, int n) {
    std::uint64_t v = 0;
    const auto data = src.view(off);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t byte = data[static_cast<std::size_t>(i)];
      v |= big_endian ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
    }
    return v;
  };
  auto le32 = [&](std::uint64_t o) {
    const auto data = src.view(o);
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
           std::uint32_t{data[3]} << 24;
  };
  const std::size_t block_header = has_length ? pointer + 24 : pointer + 16;
  std::uint64_t pos = header;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> test;  // payload offset, length
  while (pos <= kMaxWalk && src.ensure(pos, block_header)) {
    const auto block = src.view(pos);
    if (std::memcmp(block.data(), "ENDB", 4) == 0) break;
    const bool is_test = std::memcmp(block.data(), "TEST", 4) == 0;
    const std::uint64_t length = has_length ? read(pos + pointer + 8, 8) : read(pos + 4, 4);
    const std::uint64_t payload = pos + block_header;
    if (is_test && length <= kMaxPreviewBlock) {
      // Only as much of the block as its picture needs is inflated.
      std::uint64_t needed = length;
      if (length >= 8 && src.ensure(payload, 8)) {
        const std::uint64_t count = std::uint64_t{le32(payload)} * le32(payload + 4);
        if (count < (length - 8) / 4) needed = 8 + count * 4;
      }
      if (src.ensure(payload, needed)) {
        test = {payload, length};
        break;
      }
    }
    if (length > kMaxWalk) break;
    pos = payload + length;
  }
  if (!test) return fail("TEST block not found");
  const auto [off, len] = *test;
  if (len < 8) return fail("TEST block too small");
  const std::uint32_t w = le32(off), h = le32(off + 4);
  const std::uint64_t count = std::uint64_t{w} * h;
  if (count >= (1ull << 62) || !img::checked_buffer_size(w, h, img::Layout::Rgba8)) {
    return fail("implausible preview size");
  }
  if (len - 8 < count * 4) return fail("incomplete pixel data");
  const auto data = src.view(off);
  img::Image image{w, h, img::Layout::Rgba8,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(count * 4))};
  const std::size_t row = std::size_t{w} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(image.pixels.data() + std::size_t{y} * row,
                data.data() + 8 + std::size_t{h - 1 - y} * row, row);
  }
  if (!image.consistent()) return fail("image from pixels failed");
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
