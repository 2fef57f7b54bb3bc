#include <algorithm>
#include <cmath>
#include <numbers>

#include "facilities/image/image.hpp"

namespace facilities::image {

namespace {

// One output sample's taps into the source line.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double kernel(Filter filter, double x) {
  x = std::abs(x);
  switch (filter) {
    case Filter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    case Filter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::Area:
      return 0.0;  // handled by coverage below
  }
  return 0.0;
}

double support(Filter filter) { return filter == Filter::Lanczos3 ? 3.0 : 1.0; }

std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst, Filter filter) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Taps& t = taps[i];
    if (filter == Filter::Area) {
      // Exact coverage of [i*scale, (i+1)*scale); when enlarging the box is one source pixel.
      const double lo = i * scale;
      const double hi = std::max(lo + 1e-9, (i + 1) * scale);
      const auto first = static_cast<std::uint32_t>(std::floor(lo));
      const auto last =
          std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(hi) - 1));
      t.first = std::min(first, src - 1);
      for (std::uint32_t s = t.first; s <= last; ++s) {
        const double cover = std::min<double>(hi, s + 1.0) - std::max<double>(lo, s);
        t.weights.push_back(static_cast<float>(std::max(cover, 0.0)));
      }
    } else {
      const double widen = std::max(scale, 1.0);
      const double radius = support(filter) * widen;
      const double center = (i + 0.5) * scale - 0.5;
      const auto first = static_cast<std::int64_t>(std::floor(center - radius)) + 1;
      const auto last = static_cast<std::int64_t>(std::floor(center + radius));
      const std::int64_t lo = std::max<std::int64_t>(first, 0);
      const std::int64_t hi = std::min<std::int64_t>(last, std::int64_t{src} - 1);
      t.first = static_cast<std::uint32_t>(lo);
      for (std::int64_t s = lo; s <= hi; ++s) {
        t.weights.push_back(static_cast<float>(kernel(filter, (s - center) / widen)));
      }
      if (t.weights.empty()) {
        t.first =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::llround(center), 0, src - 1));
        t.weights.push_back(1.0f);
      }
    }
    float sum = 0.0f;
    for (float w : t.weights) sum += w;
    if (sum == 0.0f) {
      t.weights.assign(1, 1.0f);
    } else {
      for (float& w : t.weights) w /= sum;
    }
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter) {
  if (bytes_per_sample(image.layout) != 1) {
    return std::unexpected(ImageError{"resize: " + std::string(layout_name(image.layout)) +
                                      " images are not resampled; convert to 8-bit first"});
  }
  if (!image.consistent())
    return std::unexpected(ImageError{"resize: pixel buffer does not match the size"});
  auto out_size = checked_buffer_size(width, height, image.layout);
  if (!out_size) return std::unexpected(ImageError{"resize: " + out_size.error().message});
  const std::uint32_t ch = channel_count(image.layout);
  const bool alpha = ch == 2 || ch == 4;
  const std::uint32_t sw = image.width;
  const std::uint32_t sh = image.height;

  // Premultiplied float copy of each source row, filtered horizontally first.
  const auto htaps = make_taps(sw, width, filter);
  const auto vtaps = make_taps(sh, height, filter);
  std::vector<float> row(std::size_t{sw} * ch);
  const auto filter_row = [&](std::uint32_t y, float* dst) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * sw * ch;
    for (std::uint32_t x = 0; x < sw; ++x) {
      const float a = alpha ? src[x * ch + ch - 1] / 255.0f : 1.0f;
      for (std::uint32_t c = 0; c < ch; ++c) {
        const float v = src[x * ch + c];
        row[std::size_t{x} * ch + c] = (alpha && c != ch - 1) ? v * a : v;
      }
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = htaps[x];
      for (std::uint32_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * row[(t.first + k) * ch + c];
        dst[std::size_t{x} * ch + c] = acc;
      }
    }
  };
  const std::size_t line = std::size_t{width} * ch;
  Image out;
  out.width = width;
  out.height = height;
  out.layout = image.layout;
  out.pixels.resize(*out_size);
  const auto emit_row = [&](std::uint32_t y, const float* acc) {
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* p = acc + std::size_t{x} * ch;
      if (alpha) {
        const float a = std::clamp(p[ch - 1], 0.0f, 255.0f);
        const float inv = a > 0.0f ? 255.0f / a : 0.0f;
        for (std::uint32_t c = 0; c + 1 < ch; ++c) dst[x * ch + c] = to_byte(p[c] * inv);
        dst[x * ch + ch - 1] = to_byte(a);
      } else {
        for (std::uint32_t c = 0; c < ch; ++c) dst[x * ch + c] = to_byte(p[c]);
      }
    }
  };
  // Each target row's vertical sum takes its taps' terms in their order. Reducing, the sums of
  // all target rows are made as the source rows come, which holds the target's rows instead of
  // every filtered source row (a 4096-row picture reduced to 256 held 32 MB of them);
  // enlarging, one sum at a time from the filtered rows.
  if (height < sh) {
    // Which target rows each source row adds to, with what weight.
    std::vector<std::uint32_t> starts(std::size_t{sh} + 1, 0);
    for (const Taps& t : vtaps)
      for (std::size_t k = 0; k < t.weights.size(); ++k) ++starts[t.first + k + 1];
    for (std::uint32_t y = 0; y < sh; ++y) starts[y + 1] += starts[y];
    std::vector<std::pair<std::uint32_t, float>> uses(starts[sh]);
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::uint32_t y = 0; y < height; ++y) {
      const Taps& t = vtaps[y];
      for (std::size_t k = 0; k < t.weights.size(); ++k)
        uses[fill[t.first + k]++] = {y, t.weights[k]};
    }
    std::vector<float> sums(line * height, 0.0f);
    std::vector<float> filtered(line);
    for (std::uint32_t s = 0; s < sh; ++s) {
      if (starts[s] == starts[s + 1]) continue;
      filter_row(s, filtered.data());
      for (std::uint32_t u = starts[s]; u < starts[s + 1]; ++u) {
        float* acc = sums.data() + uses[u].first * line;
        const float w = uses[u].second;
        for (std::size_t i = 0; i < line; ++i) acc[i] += w * filtered[i];
      }
    }
    for (std::uint32_t y = 0; y < height; ++y) emit_row(y, sums.data() + y * line);
  } else {
    std::vector<float> horizontal(line * sh);
    for (std::uint32_t y = 0; y < sh; ++y) filter_row(y, horizontal.data() + y * line);
    std::vector<float> acc(line);
    for (std::uint32_t y = 0; y < height; ++y) {
      const Taps& t = vtaps[y];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float w = t.weights[k];
        const float* src = horizontal.data() + (t.first + k) * line;
        for (std::size_t i = 0; i < line; ++i) acc[i] += w * src[i];
      }
      emit_row(y, acc.data());
    }
  }
  return out;
}

}  // namespace facilities::image
