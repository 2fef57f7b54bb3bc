/*
 * Shared helpers for extractor tests: they move whole files between disk and byte vectors, run
 * command-line tools through the shell, draw a picture that exposes a wrong orientation, compare
 * pixels and feed damaged input to a parser. A typical test encodes a drawn picture, lets a tool
 * convert or tag it, reads the result back and checks what the extractor makes of it. Commands
 * reach the shell as given, so callers do their own quoting.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "facilities/image/image.hpp"
#include "qm2-core/file_metadata.hpp"
#include "testing/temp_dir.hpp"

namespace extractor_test {

namespace img = facilities::image;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Four coloured quadrants: any mirror or rotation moves a colour to another corner.
inline img::Image quadrants(std::uint32_t w, std::uint32_t h) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  const std::uint8_t colours[4][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {250, 250, 10}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The row picks the upper or lower pair and the column picks within it: in a 24 x 12
      // picture, x = 12 and y = 3 give 0 * 2 + 1 = 1, the green corner.
      const int q = (y >= h / 2) * 2 + (x >= w / 2);
      std::copy(colours[q], colours[q] + 3, im.pixels.begin() + (std::size_t{y} * w + x) * 3);
    }
  return im;
}

// Largest per-sample difference of two images of the same size in RGBA.
inline int max_difference(const img::Image& a, const img::Image& b) {
  auto ra = img::to_rgba8(a), rb = img::to_rgba8(b);
  // Samples differ by at most 255, so 1000 exceeds every possible real difference.
  if (ra.width != rb.width || ra.height != rb.height) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < ra.pixels.size(); ++i)
    worst = std::max(worst, std::abs(ra.pixels[i] - rb.pixels[i]));
  return worst;
}

// Truncations and seeded byte mutations of `seed`; `call` must not crash.
template <class F>
void fuzz(const Bytes& seed, F call, unsigned rounds = 300, unsigned seed_value = 7) {
  // The fixed generator seed makes a crash repeatable. `seed` must not be empty, because each
  // mutation takes its position modulo the size.
  std::mt19937 rng(seed_value);
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{16}, seed.size() / 3,
                          seed.size() / 2, seed.size() - 1}) {
    // The clamp keeps the fixed cuts of 3 and 16 inside a shorter seed.
    Bytes part(seed.begin(), seed.begin() + std::min(cut, seed.size()));
    call(part);
  }
  for (unsigned r = 0; r < rounds; ++r) {
    Bytes m = seed;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    call(m);
  }
}

}  // namespace extractor_test
