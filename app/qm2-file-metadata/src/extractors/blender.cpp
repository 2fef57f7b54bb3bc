#include "qm2-file-metadata/extractors/blender.hpp"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;

namespace {

constexpr std::uint64_t kMaxInflated = 2ull << 30;

// The file's bytes, produced on demand: plain bytes as they are, compressed ones inflated
// chunk by chunk so the walk can stop at the preview without decompressing the rest.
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

  std::span<const std::uint8_t> data() const {
    return kind_ == Kind::Plain ? in_ : std::span<const std::uint8_t>(out_);
  }
  // Makes at least `n` bytes available when the file has them. False at the end (or on an
  // error, which error() then names).
  bool ensure(std::uint64_t n) {
    while (data().size() < n) {
      if (kind_ == Kind::Plain || done_ || !error_.empty()) return false;
      pull();
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Plain, Gzip, Zstd };

  void pull() {
    std::uint8_t chunk[8192];
    if (out_.size() >= kMaxInflated) {
      done_ = true;
      return;
    }
    if (kind_ == Kind::Gzip) {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      out_.insert(out_.end(), chunk, chunk + (sizeof chunk - z_.avail_out));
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
    out_.insert(out_.end(), chunk, chunk + out.pos);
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
  std::vector<std::uint8_t> out_;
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
  src.ensure(64 + 7);
  auto d = src.data();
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
  auto read = [&](std::size_t off, int n) {
    std::uint64_t v = 0;
    const auto data = src.data();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t byte = data[off + i];
      v |= big_endian ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
    }
    return v;
  };
  const std::size_t block_header = has_length ? pointer + 24 : pointer + 16;
  std::uint64_t pos = header;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> test;  // payload offset, length
  while (src.ensure(pos + block_header)) {
    const auto data = src.data();
    const bool endb = std::memcmp(data.data() + pos, "ENDB", 4) == 0;
    if (endb) break;
    const std::uint64_t length = has_length ? read(static_cast<std::size_t>(pos + pointer + 8), 8)
                                            : read(static_cast<std::size_t>(pos + 4), 4);
    const std::uint64_t payload = pos + block_header;
    if (std::memcmp(data.data() + pos, "TEST", 4) == 0 && length <= kMaxInflated &&
        src.ensure(payload + length)) {
      test = {payload, length};
      break;
    }
    if (length > kMaxInflated || payload + length < payload) break;
    pos = payload + length;
  }
  if (!test) return fail("TEST block not found");
  const auto data = src.data();
  const auto [off, len] = *test;
  if (len < 8) return fail("TEST block too small");
  auto le32 = [&](std::uint64_t o) {
    return std::uint32_t{data[o]} | std::uint32_t{data[o + 1]} << 8 |
           std::uint32_t{data[o + 2]} << 16 | std::uint32_t{data[o + 3]} << 24;
  };
  const std::uint32_t w = le32(off), h = le32(off + 4);
  const std::uint64_t count = std::uint64_t{w} * h;
  if (count >= (1ull << 62) || !img::checked_buffer_size(w, h, img::Layout::Rgba8)) {
    return fail("implausible preview size");
  }
  if (len - 8 < count * 4) return fail("incomplete pixel data");
  img::Image image{w, h, img::Layout::Rgba8,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(count * 4))};
  const std::size_t row = std::size_t{w} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(image.pixels.data() + std::size_t{y} * row,
                data.data() + off + 8 + std::size_t{h - 1 - y} * row, row);
  }
  if (!image.consistent()) return fail("image from pixels failed");
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
