/*
 * Decodes a Radiance HDR file held in memory into linear float RGB. The decoder reads the text
 * header line by line, takes the size from the resolution line, and then fills one RGBE scanline
 * at a time and converts it to a row of floats. The position pos is shared by the line reader and
 * the scanline loops, and it moves forward past what was consumed. Each scanline picks its own
 * encoding, so one file may mix them. Errors come back with the prefix "hdr: " and no partial
 * image.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "facilities/image/image.hpp"
#include "radiance.hpp"

namespace facilities::image {

namespace {

ImageError hdr_error(std::string message) { return ImageError{"hdr: " + std::move(message)}; }

// The fourth byte is an exponent shared by the three mantissas; zero there means black. The 128 is
// its bias and the 8 turns byte mantissas into fractions. For (128, 64, 32, 129) f is 2^-7, and
// red becomes 128.5 / 128 = 1.0039.
void rgbe_to_float(const std::uint8_t* rgbe, float* out) {
  if (rgbe[3] == 0) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  const float f = std::ldexp(1.0f, static_cast<int>(rgbe[3]) - (128 + 8));
  out[0] = (rgbe[0] + 0.5f) * f;
  out[1] = (rgbe[1] + 0.5f) * f;
  out[2] = (rgbe[2] + 0.5f) * f;
}

}  // namespace

// Radiance RGBE: text header up to an empty line, the resolution line, then scanlines either
// flat, in the old run-length form or in the adaptive run-length form (one run per channel).
// Every run is checked against the scanline and the input; nothing loops without progress.
Result<Image> decode_radiance(std::span<const std::uint8_t> b) {
  if (!(b.size() >= 2 && b[0] == '#' && b[1] == '?'))
    return std::unexpected(hdr_error("not a Radiance HDR file"));
  std::size_t pos = 0;
  bool format_ok = false;
  // Copies the text up to the next newline into line and moves pos past it. Without a newline it
  // returns false and leaves pos alone, so binary data without one can't be taken for a line.
  auto next_line = [&](std::string& line) {
    const auto* start = b.data() + pos;
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', b.size() - pos));
    if (nl == nullptr) return false;
    line.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nl - start));
    pos = static_cast<std::size_t>(nl - b.data()) + 1;
    return true;
  };
  std::string line;
  while (true) {
    if (!next_line(line)) return std::unexpected(hdr_error("truncated header"));
    if (line.empty()) break;
    if (line == "FORMAT=32-bit_rle_rgbe") format_ok = true;
    // Refuses another pixel format named before the accepted one. A header without any FORMAT line
    // passes.
    if (line.starts_with("FORMAT=") && !format_ok)
      return std::unexpected(hdr_error("unsupported format " + line));
  }
  if (!next_line(line)) return std::unexpected(hdr_error("missing resolution"));
  unsigned long h = 0, w = 0;
  // %n stores how many characters were read, so the comparison with the line's length refuses
  // trailing text. Other axis orders and signs fail the literal parts of the pattern.
  int used = 0;
  if (std::sscanf(line.c_str(), "-Y %lu +X %lu%n", &h, &w, &used) != 2 ||
      static_cast<std::size_t>(used) != line.size()) {
    return std::unexpected(hdr_error("unsupported resolution line"));
  }
  // Keeps both sides well inside 32 bits for the casts below. The decode limit is checked
  // separately, before the pixels are allocated.
  if (w == 0 || h == 0 || w > 0x7FFFFFFFul || h > 0x7FFFFFFFul)
    return std::unexpected(hdr_error("invalid size"));
  auto size = checked_buffer_size(w, h, Layout::Rgb32F);
  if (!size) return std::unexpected(hdr_error(size.error().message));
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.layout = Layout::Rgb32F;
  out.pixels.resize(*size);
  std::vector<std::uint8_t> scan(w * 4);
  auto left = [&] { return b.size() - pos; };
  for (unsigned long y = 0; y < h; ++y) {
    // A new-style scanline starts with 2, 2 and its width in 15 bits: a width of 1000 is written
    // as 2, 2, 3, 232, since 3 * 256 + 232 = 1000. Anything else falls to the flat branch with pos
    // unmoved, so these four bytes are then read as a pixel.
    const bool adaptive = w >= 8 && w < 32768 && left() >= 4 && b[pos] == 2 && b[pos + 1] == 2 &&
                          (b[pos + 2] & 0x80) == 0 &&
                          ((std::size_t{b[pos + 2]} << 8) | b[pos + 3]) == w;
    if (adaptive) {
      pos += 4;
      // The four channels come one after the other, each covering the whole width, and are
      // interleaved into scan through the step of 4.
      for (int c = 0; c < 4; ++c) {
        std::size_t x = 0;
        while (x < w) {
          if (left() < 1) return std::unexpected(hdr_error("truncated scanline"));
          std::size_t count = b[pos++];
          // Above 128 a byte announces a run: 131 repeats the next byte 3 times. Up to 128 it
          // counts literal bytes.
          if (count > 128) {
            count -= 128;
            if (count > w - x || left() < 1) return std::unexpected(hdr_error("bad run length"));
            const std::uint8_t v = b[pos++];
            for (std::size_t k = 0; k < count; ++k) scan[(x + k) * 4 + c] = v;
          } else {
            // A zero count would leave x where it was. The other two tests keep the writes in the
            // scanline and the reads in the input.
            if (count == 0 || count > w - x || left() < count)
              return std::unexpected(hdr_error("bad run length"));
            for (std::size_t k = 0; k < count; ++k) scan[(x + k) * 4 + c] = b[pos++];
          }
          x += count;
        }
      }
    } else {
      // Flat pixels, where (1, 1, 1, n) repeats the previous pixel n << shift times.
      std::size_t x = 0;
      int shift = 0;
      while (x < w) {
        if (left() < 4) return std::unexpected(hdr_error("truncated scanline"));
        const std::uint8_t* p = b.data() + pos;
        pos += 4;
        if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
          // A repeat needs a previous pixel on this line. The shift is bounded too, as four repeat
          // codes in a row already use all 32 bits of the count.
          if (x == 0 || shift > 24) return std::unexpected(hdr_error("bad run"));
          const std::size_t count = std::size_t{p[3]} << shift;
          if (count > w - x) return std::unexpected(hdr_error("bad run length"));
          for (std::size_t k = 0; k < count; ++k)
            std::memcpy(&scan[(x + k) * 4], &scan[(x - 1) * 4], 4);
          x += count;
          // Repeat codes in sequence supply higher bytes of the count: (1, 1, 1, 4) and then (1,
          // 1, 1, 1) repeat 4 + 256 = 260 pixels. An ordinary pixel resets this.
          shift += 8;
        } else {
          std::memcpy(&scan[x * 4], p, 4);
          ++x;
          shift = 0;
        }
      }
    }
    // Rows are packed with three floats per pixel, matching the Rgb32F size that was checked
    // above.
    auto* row = reinterpret_cast<float*>(out.pixels.data()) + y * w * 3;
    for (std::size_t x = 0; x < w; ++x) rgbe_to_float(&scan[x * 4], row + x * 3);
  }
  return out;
}

}  // namespace facilities::image
