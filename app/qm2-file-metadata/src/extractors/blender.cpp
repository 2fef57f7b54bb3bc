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
    // The pixels are read row by row below, never held whole in the window.
    if (is_test && length <= kMaxPreviewBlock &&
        src.ensure(payload, std::min<std::uint64_t>(length, 8))) {
      test = {payload, length};
      break;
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
  // A preview far larger than the thumbnail is reduced as its rows come (the mean of the pixels
  // that fall in each one of at most twice the thumbnail's size), so the full picture is never
  // held, let alone twice; the encoder then takes it to its final size.
  const std::uint32_t quad = max_size >= (1u << 30) ? 0xFFFFFFFFu : 4 * std::max(max_size, 1u);
  const bool reduce = w > quad || h > quad;
  const img::Size target = reduce ? img::fit_within(w, h, quad / 2, quad / 2) : img::Size{w, h};
  const std::uint32_t tw = std::max(target.width, 1u), th = std::max(target.height, 1u);
  img::Image image{tw, th, img::Layout::Rgba8, std::vector<std::uint8_t>(std::size_t{tw} * th * 4)};
  std::vector<std::uint64_t> sums(reduce ? std::size_t{tw} * th * 4 : 0);
  std::vector<std::uint32_t> counts(reduce ? std::size_t{tw} * th : 0);
  std::vector<std::uint32_t> column(reduce ? w : 0);
  for (std::uint32_t x = 0; x < column.size(); ++x)
    column[x] = static_cast<std::uint32_t>(std::uint64_t{x} * tw / w);
  const std::size_t row = std::size_t{w} * 4;
  for (std::uint32_t stored = 0; stored < h; ++stored) {
    const std::uint64_t at = off + 8 + std::uint64_t{stored} * row;
    // A stream that ends inside the pixels: the block is not there.
    if (!src.ensure(at, row)) return fail("TEST block not found");
    const auto data = src.view(at);
    const std::uint32_t y = h - 1 - stored;  // stored bottom row first
    if (!reduce) {
      std::memcpy(image.pixels.data() + std::size_t{y} * row, data.data(), row);
      continue;
    }
    const std::size_t ty = static_cast<std::size_t>(std::uint64_t{y} * th / h);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t cell = ty * tw + column[x];
      ++counts[cell];
      for (int c = 0; c < 4; ++c) sums[cell * 4 + c] += data[std::size_t{x} * 4 + c];
    }
  }
  for (std::size_t cell = 0; cell < counts.size(); ++cell) {
    const std::uint64_t n = std::max<std::uint32_t>(counts[cell], 1);
    for (int c = 0; c < 4; ++c)
      image.pixels[cell * 4 + c] = static_cast<std::uint8_t>((sums[cell * 4 + c] + n / 2) / n);
  }
  if (!image.consistent()) return fail("image from pixels failed");
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
