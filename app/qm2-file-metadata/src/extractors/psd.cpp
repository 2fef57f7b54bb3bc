/*
 * Reads the flattened composite of a PSD or PSB document and turns it into a thumbnail with a few
 * metadata fields. read_psd_rows checks the header, passes over the sections before the composite,
 * then builds each RGBA row from all its channels and hands it to a sink, top to bottom. The
 * sink's begin is called once, before the first row, and may refuse the document. read_psd gathers
 * the rows into a full picture; the extractor feeds them to a reducer, or keeps them when no
 * reduction is needed.
 */
#include "qm2-file-metadata/extractors/psd.hpp"

#include <cmath>
#include <cstring>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// Reads big-endian fields; every read checks the remaining length.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }
  // Compares in 64 bits before narrowing, so a huge length from the file cannot wrap pos_; on
  // failure the position stays put.
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool u16(std::uint32_t& v) {
    if (left() < 2) return false;
    v = b_[pos_] << 8 | b_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = hi << 16 | lo;
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = std::uint64_t{hi} << 32 | lo;
    return true;
  }
  // Precondition: the caller has compared n with left().
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

core::ExtractError reader_error(std::string text) {
  return core::ExtractError::failed(std::move(text));
}

// PackBits: a header byte n; 0..127 copies n+1 bytes, -127..-1 repeats the next byte 1-n
// times, -128 is skipped.
bool unpack_bits(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t out_len) {
  // Bytes FE 41 give n = -2 and write 41 three times. Success means that the output is exactly
  // full: a run that would overshoot it or the input fails, and input left over after the last
  // byte is ignored.
  std::size_t i = 0, o = 0;
  while (o < out_len && i < in.size()) {
    const auto n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (count > in.size() - i || count > out_len - o) return false;
      std::memcpy(out + o, in.data() + i, count);
      i += count;
      o += count;
    } else if (n != -128) {
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (i >= in.size() || count > out_len - o) return false;
      std::memset(out + o, in[i++], count);
      o += count;
    }
  }
  return o == out_len;
}

// Reduces one sample to 8 bits; index counts samples from the start of the row, not bytes.
std::uint8_t sample_to_byte(const std::uint8_t* plane, std::size_t index, std::uint16_t depth) {
  switch (depth) {
    case 8:
      return plane[index];
    case 16:
      return plane[index * 2];  // big-endian: the high byte
    case 32: {
      const std::uint32_t bits = std::uint32_t{plane[index * 4]} << 24 |
                                 std::uint32_t{plane[index * 4 + 1]} << 16 |
                                 std::uint32_t{plane[index * 4 + 2]} << 8 | plane[index * 4 + 3];
      float f;
      std::memcpy(&f, &bits, 4);
      // Written as a negation so that NaN ends up as 0 too.
      if (!(f > 0.0f)) return 0;
      if (f >= 1.0f) return 255;
      // 32-bit documents hold linear light; show it with the sRGB transfer.
      const float s = f <= 0.0031308f ? 12.92f * f : 1.055f * std::pow(f, 1.0f / 2.4f) - 0.055f;
      // Linear 0.5 becomes about 0.735 and is stored as 188.
      return static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0f, 1.0f) * 255.0f));
    }
    default: {  // 1-bit: set bits are black
      const std::uint8_t byte = plane[index / 8];
      // The leftmost pixel is the highest bit: index 10 is bit 5 of byte 1.
      return (byte >> (7 - index % 8)) & 1 ? 0 : 255;
    }
  }
}

}  // namespace

std::string_view color_mode_name(PsdDocument::ColorMode mode) {
  switch (mode) {
    case PsdDocument::ColorMode::Bitmap:
      return "Bitmap";
    case PsdDocument::ColorMode::Grayscale:
      return "Grayscale";
    case PsdDocument::ColorMode::Indexed:
      return "Indexed";
    case PsdDocument::ColorMode::Rgb:
      return "Rgb";
    case PsdDocument::ColorMode::Cmyk:
      return "Cmyk";
    case PsdDocument::ColorMode::Multichannel:
      return "Multichannel";
    case PsdDocument::ColorMode::Duotone:
      return "Duotone";
    case PsdDocument::ColorMode::Lab:
      return "Lab";
  }
  return "Rgb";
}

// The returned document holds the header values and layer count; pixels go only to the sink. An
// error can still come after rows have been delivered, so a caller must drop what it gathered when
// this fails.
core::ExtractResult<PsdDocument> read_psd_rows(std::span<const std::uint8_t> bytes,
                                               const PsdRowSink& sink) {
  Cursor c(bytes);
  // The fixed header is exactly 26 bytes, which is why the reads up to the mode need no check of
  // their own.
  if (bytes.size() < 26 || std::memcmp(bytes.data(), "8BPS", 4) != 0) {
    return std::unexpected(reader_error("not a PSD or PSB document"));
  }
  c.skip(4);
  std::uint32_t version = 0, channels = 0, depth = 0, mode = 0;
  PsdDocument doc;
  c.u16(version);
  if (version != 1 && version != 2)
    return std::unexpected(reader_error("unsupported version " + std::to_string(version)));
  const bool psb = version == 2;
  c.skip(6);
  c.u16(channels);
  c.u32(doc.height);
  c.u32(doc.width);
  c.u16(depth);
  c.u16(mode);
  if (channels < 1 || channels > 56) return std::unexpected(reader_error("invalid channel count"));
  // The larger format allows 300000 pixels a side, the ordinary one 30000.
  const std::uint32_t max_side = psb ? 300000 : 30000;
  if (doc.width == 0 || doc.height == 0 || doc.width > max_side || doc.height > max_side) {
    return std::unexpected(reader_error("invalid image size"));
  }
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
    return std::unexpected(reader_error("invalid depth"));
  if (mode > 9 || mode == 5 || mode == 6)
    return std::unexpected(reader_error("invalid colour mode"));
  doc.depth = static_cast<std::uint16_t>(depth);
  doc.mode = static_cast<PsdDocument::ColorMode>(mode);

  std::uint32_t mode_len = 0;
  if (!c.u32(mode_len) || mode_len > c.left())
    return std::unexpected(reader_error("truncated colour mode data"));
  // Only indexed documents use these bytes as a palette, but the block has to be passed for the
  // others too.
  auto palette = c.take(mode_len);
  std::uint32_t resources = 0;
  if (!c.u32(resources) || !c.skip(resources))
    return std::unexpected(reader_error("truncated image resources"));
  // The section's length field is 8 bytes in a PSB and 4 in a PSD.
  std::uint64_t layer_section = 0;
  if (psb) {
    if (!c.u64(layer_section)) return std::unexpected(reader_error("truncated layer section"));
  } else {
    std::uint32_t len32 = 0;
    if (!c.u32(len32)) return std::unexpected(reader_error("truncated layer section"));
    layer_section = len32;
  }
  if (layer_section > c.left()) return std::unexpected(reader_error("truncated layer section"));
  // The smallest section with a layer count: the inner length field plus the two bytes of the
  // count.
  if (layer_section >= (psb ? 10u : 6u)) {
    // A cursor of its own keeps c at the start of the section, so the skip below passes over it
    // whole, however much was read here.
    Cursor layers(bytes.subspan(c.pos(), static_cast<std::size_t>(layer_section)));
    std::uint64_t info_len = 0;
    std::uint32_t len32 = 0;
    bool ok = psb ? layers.u64(info_len) : (layers.u32(len32) && ((info_len = len32), true));
    std::uint32_t count = 0;
    if (ok && info_len >= 2 && layers.u16(count)) {
      // The count is signed and only its size matters: FFFD is -3, so three layers.
      doc.layers = static_cast<std::uint32_t>(std::abs(static_cast<std::int16_t>(count)));
    }
  }
  c.skip(layer_section);

  // The composite: one compression word, then each channel's plane.
  auto fail_image = [] {
    return std::unexpected(core::ExtractError::failed("PSD to image failed"));
  };
  auto rgba_size = img::checked_buffer_size(doc.width, doc.height, img::Layout::Rgba8);
  if (!rgba_size) return fail_image();
  // Rows end on a whole byte: 10 pixels take 2 bytes at depth 1 and 20 at depth 16.
  const std::uint64_t row_bytes =
      depth == 1 ? (std::uint64_t{doc.width} + 7) / 8 : std::uint64_t{doc.width} * depth / 8;
  const std::uint64_t plane_bytes = row_bytes * doc.height;
  // At most five channels matter, the four inks and alpha; others are never decoded.
  const std::uint32_t used = std::min<std::uint32_t>(channels, 5);
  // Bounds the raw sample data as well as the RGBA picture, since 32-bit samples can need more
  // than the output does.
  if (plane_bytes * used > img::kMaxDecodedBytes) return fail_image();
  std::uint32_t compression = 0;
  if (!c.u16(compression)) return std::unexpected(reader_error("missing composite image"));
  // Each channel's rows go straight into the picture: no plane is held beside it (a 4096 x
  // 4096 document held 64 MB of planes besides its 64 MB picture).
  using Mode = PsdDocument::ColorMode;
  const bool colour = doc.mode == Mode::Rgb || doc.mode == Mode::Lab;
  const bool cmyk = doc.mode == Mode::Cmyk;
  const std::uint32_t colour_channels = cmyk ? 4 : colour ? 3 : 1;
  // The first channel after the colour ones is alpha: index 3 for RGB, 4 for CMYK.
  doc.has_alpha = channels > colour_channels && used > colour_channels;
  const bool inked = cmyk && used >= 4;
  const bool rgb = !inked && colour && used >= 3;
  // The palette is read as three tables of 256 bytes, so a shorter one cannot be indexed and the
  // samples are shown as grey.
  const bool indexed = !inked && !rgb && doc.mode == Mode::Indexed && palette.size() >= 768;
  const std::size_t row_length = static_cast<std::size_t>(row_bytes);
  // One channel's row into the picture's row.
  auto put_row = [&](std::uint32_t ch, std::uint8_t* p, const std::uint8_t* row) {
    const bool alpha = doc.has_alpha && ch == colour_channels;
    for (std::uint32_t x = 0; x < doc.width; ++x, p += 4) {
      const std::uint8_t v = sample_to_byte(row, x, doc.depth);
      // Makes the pixel opaque; an alpha channel comes later and replaces this.
      if (ch == 0) p[3] = 255;
      if (alpha) {
        p[3] = v;
      } else if (inked) {
        // Stored inverted: 255 is no ink. K comes after C, M and Y.
        if (ch < 3) {
          p[ch] = v;
        } else if (ch == 3) {
          // Scales each colour by K: 200 with K at 128 gives 100. It needs the first three
          // channels already in the row, so channels must be put in ascending order.
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * unsigned{v} / 255);
        }
      } else if (rgb) {
        if (ch < 3) p[ch] = v;
      } else if (ch == 0) {
        if (indexed) {
          p[0] = palette[v];
          // Reds come first, then 256 greens, then 256 blues.
          p[1] = palette[256 + v];
          p[2] = palette[512 + v];
        } else {
          // Also taken by RGB or CMYK documents with too few channels: the first channel is shown
          // as grey.
          p[0] = p[1] = p[2] = v;
        }
      }
    }
  };
  if (compression != 0 && compression != 1)
    return std::unexpected(
        reader_error("unsupported composite compression " + std::to_string(compression)));
  // Where each channel's row starts: the planes follow each other, channel by channel.
  std::vector<std::uint32_t> lengths;
  std::vector<std::size_t> starts;
  const std::size_t base = c.pos();
  bool whole = true;  // every row used lies within the file
  if (compression == 0) {
    whole = plane_bytes * used <= c.left();
  } else {
    // The table has lengths for all channels, even those not decoded, and the packed data starts
    // only after the last entry.
    const std::uint64_t rows = std::uint64_t{doc.height} * channels;
    const std::uint64_t count_bytes = rows * (psb ? 4 : 2);
    // Tested before the resize, so a short file cannot ask for a table larger than the file could
    // hold.
    if (count_bytes > c.left()) return std::unexpected(reader_error("truncated row lengths"));
    lengths.resize(static_cast<std::size_t>(rows));
    for (auto& len : lengths) {
      if (psb) {
        c.u32(len);
      } else {
        c.u16(len);
      }
    }
    starts.resize(std::size_t{doc.height} * used);
    std::uint64_t at = 0;
    for (std::size_t row = 0; row < starts.size(); ++row) {
      // Lengths of 40, 35 and 50 give starts of 0, 40 and 75, counted from the end of the table.
      starts[row] = static_cast<std::size_t>(at);
      at += lengths[row];
    }
    whole = at <= c.left();
  }
  // The first fault in the file's own order (channel by channel), as a reader going through it
  // in that order meets it: the rows below are read across the channels.
  auto first_fault = [&]() -> core::ExtractError {
    if (compression == 0) return reader_error("truncated composite image");
    // Unpacks the rows again from the start of the packed data. A corrupt row is therefore
    // reported ahead of a truncation that lies further on.
    Cursor at(bytes.subspan(c.pos()));
    std::vector<std::uint8_t> unpacked(row_length);
    for (std::size_t row = 0; row < starts.size(); ++row) {
      if (lengths[row] > at.left()) return reader_error("truncated composite image");
      if (!unpack_bits(at.take(lengths[row]), unpacked.data(), row_length))
        return reader_error("corrupt PackBits data");
    }
    return reader_error("corrupt PackBits data");
  };
  // Comes before begin, so a truncated file never makes the sink allocate, and the row pointers
  // below stay within the file.
  if (!whole) return std::unexpected(first_fault());
  if (!sink.begin(doc)) return std::unexpected(reader_error("composite image refused"));
  std::vector<std::uint8_t> line(std::size_t{doc.width} * 4);
  std::vector<std::uint8_t> unpacked(compression == 1 ? row_length : 0);
  // Raw samples follow the compression word directly; packed ones start where c stands after the
  // length table.
  const std::uint8_t* data = bytes.data() + (compression == 0 ? base : c.pos());
  for (std::uint32_t y = 0; y < doc.height; ++y) {
    std::fill(line.begin(), line.end(), 0);
    for (std::uint32_t ch = 0; ch < used; ++ch) {
      const std::uint8_t* row = nullptr;
      if (compression == 0) {
        row = data + ch * plane_bytes + std::size_t{y} * row_length;
      } else {
        // Rows are stored channel by channel: with height 100, row 5 of channel 2 is entry 205.
        const std::size_t index = std::size_t{ch} * doc.height + y;
        std::fill(unpacked.begin(), unpacked.end(), 0);
        // The starts were checked as a whole, but whether a row unpacks to its full length shows
        // only here, after earlier rows have gone out.
        if (!unpack_bits({data + starts[index], lengths[index]}, unpacked.data(), row_length))
          return std::unexpected(first_fault());
        row = unpacked.data();
      }
      put_row(ch, line.data(), row);
    }
    sink.row(line.data());
  }
  return doc;
}

// Collects the whole picture in the document's rgba, four bytes a pixel without padding.
core::ExtractResult<PsdDocument> read_psd(std::span<const std::uint8_t> bytes) {
  PsdDocument* into = nullptr;
  std::size_t filled = 0;
  PsdRowSink sink{[&](PsdDocument& doc) {
                    // Points at the document inside read_psd_rows and is valid only while that
                    // runs; the filled pixels leave with the returned document.
                    into = &doc;
                    into->rgba.assign(std::size_t{doc.width} * doc.height * 4, 0);
                    return true;
                  },
                  [&](const std::uint8_t* row) {
                    const std::size_t n = std::size_t{into->width} * 4;
                    std::memcpy(into->rgba.data() + filled, row, n);
                    filled += n;
                  }};
  return read_psd_rows(bytes, sink);
}

core::ExtractResult<core::Extraction> PsdExtractor::extract(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t max_size,
                                                            std::string_view,
                                                            std::string_view) const {
  // The composite's rows go straight into the thumbnail's first reduction when it needs one:
  // a 4096 x 4096 document held its 64 MB picture beside its file otherwise.
  std::optional<img::RowReducer> reducer;
  std::optional<core::ExtractError> refused;
  std::vector<std::uint8_t> whole;  // the picture, when it is small enough to keep as it is
  std::size_t row_bytes = 0;
  PsdRowSink sink{
      [&](PsdDocument& d) {
        row_bytes = std::size_t{d.width} * 4;
        const auto reduction = thumbnail_reduction(d.width, d.height, max_size);
        if (!reduction) {
          whole.reserve(row_bytes * d.height);
          return true;
        }
        auto started =
            img::RowReducer::start(d.width, d.height, img::Layout::Rgba8, reduction->size.width,
                                   reduction->size.height, reduction->filter);
        if (!started) {
          // Kept aside because begin can only answer yes or no; the reader would otherwise report
          // its general refusal.
          refused = core::ExtractError::failed("WebP encode error: " + started.error().message);
          return false;
        }
        reducer.emplace(std::move(*started));
        return true;
      },
      [&](const std::uint8_t* row) {
        if (reducer) {
          reducer->add_row(row);
        } else {
          whole.insert(whole.end(), row, row + row_bytes);
        }
      }};
  auto doc = read_psd_rows(bytes, sink);
  // Must come before the test of doc, which also holds an error when begin refused.
  if (refused) return std::unexpected(*refused);
  if (!doc) {
    // This message is passed on as it is; the reader's other errors get the parse prefix.
    if (doc.error().message() == "PSD to image failed") return std::unexpected(doc.error());
    return std::unexpected(core::ExtractError::failed("PSD parse error: " + doc.error().message()));
  }
  img::Image image;
  if (reducer) {
    auto reduced = std::move(*reducer).finish();
    if (!reduced)
      return std::unexpected(
          core::ExtractError::failed("WebP encode error: " + reduced.error().message));
    image = std::move(*reduced);
  } else {
    image = img::Image{doc->width, doc->height, img::Layout::Rgba8, std::move(whole)};
    // Checks that the gathered bytes match the size and layout before the encoder uses them.
    if (!image.consistent())
      return std::unexpected(core::ExtractError::failed("PSD to image failed"));
  }
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  core::Json meta = core::Json::object();
  meta["layers"] = doc->layers;
  // The document's own size, not that of the reduced image.
  meta["width"] = doc->width;
  meta["height"] = doc->height;
  meta["bit_depth"] = doc->depth;
  meta["color_space"] = color_mode_name(doc->mode);
  return core::Extraction{std::move(*thumb), std::move(meta)};
}

}  // namespace qm2::file_metadata
