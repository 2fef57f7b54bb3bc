/*
 * Resamples 8-bit images in two passes, across each row and then down the columns.
 * RowReducer::start works out the weights for both directions, add_row takes the source rows from
 * top to bottom, and finish, after the last one, gives the image; resize drives these three for a
 * whole picture. Colours are weighted by alpha during filtering and divided by it again on output.
 * When the height shrinks, each row is added to the target sums on arrival; otherwise filtered
 * rows are kept until finish.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "facilities/image/image.hpp"

namespace facilities::image {

namespace {

// One output sample's taps into the source line.
struct Taps {
  // weights[k] belongs to source index first + k, and the indices stay below the source length.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Weight at distance x from the centre, measured in units of the unwidened filter. It is zero from
// the support radius on, which make_taps relies on when it picks the range.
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

// Works out, for each target index, which source samples count and how much. The weights of one
// target sum to 1 up to rounding, so flat areas keep their value.
std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst, Filter filter) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Taps& t = taps[i];
    if (filter == Filter::Area) {
      // Exact coverage of [i*scale, (i+1)*scale); when enlarging the box is one source pixel.
      const double lo = i * scale;
      // Keeps the interval from being empty when the scale is tiny.
      const double hi = std::max(lo + 1e-9, (i + 1) * scale);
      const auto first = static_cast<std::uint32_t>(std::floor(lo));
      const auto last =
          std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(hi) - 1));
      t.first = std::min(first, src - 1);
      // Each weight is the length of the source pixel inside the interval. From 3 to 2 pixels,
      // target 0 covers [0, 1.5) with 1 and 0.5, which become 2/3 and 1/3 after normalising.
      for (std::uint32_t s = t.first; s <= last; ++s) {
        const double cover = std::min<double>(hi, s + 1.0) - std::max<double>(lo, s);
        t.weights.push_back(static_cast<float>(std::max(cover, 0.0)));
      }
    } else {
      // Reducing stretches the filter so that source pixels between target centres still count.
      // Enlarging keeps its natural width.
      const double widen = std::max(scale, 1.0);
      const double radius = support(filter) * widen;
      // Aligns pixel centres and not corners. From 4 to 2 with Triangle, target 0 has centre 0.5
      // and radius 2, so sources 0 to 2 weigh 0.75, 0.75 and 0.25, normalised to 3/7, 3/7 and 1/7.
      const double center = (i + 0.5) * scale - 0.5;
      // The left edge itself is left out because the kernel is zero there.
      const auto first = static_cast<std::int64_t>(std::floor(center - radius)) + 1;
      const auto last = static_cast<std::int64_t>(std::floor(center + radius));
      // Taps beyond the border are dropped, not mirrored. The division by the sum makes up for
      // them.
      const std::int64_t lo = std::max<std::int64_t>(first, 0);
      const std::int64_t hi = std::min<std::int64_t>(last, std::int64_t{src} - 1);
      t.first = static_cast<std::uint32_t>(lo);
      for (std::int64_t s = lo; s <= hi; ++s) {
        t.weights.push_back(static_cast<float>(kernel(filter, (s - center) / widen)));
      }
      // If no tap remains, the nearest source sample is taken alone, so a target never has an
      // empty list.
      if (t.weights.empty()) {
        t.first =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::llround(center), 0, src - 1));
        t.weights.push_back(1.0f);
      }
    }
    float sum = 0.0f;
    for (float w : t.weights) sum += w;
    // Dividing by zero would spread NaN, so the first source sample is used alone.
    if (sum == 0.0f) {
      t.weights.assign(1, 1.0f);
    } else {
      for (float& w : t.weights) w /= sum;
    }
  }
  return taps;
}

// Rounds a value on the 0..255 scale, so 119.5 gives 120. Lanczos has negative weights and can
// overshoot on both sides, hence the clamps.
std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

// Working state of one reduction. The sizes and weights are fixed by start; row, filtered, sums,
// horizontal and next change as rows come in.
struct RowReducer::State {
  std::uint32_t sw = 0, sh = 0, ch = 0, width = 0, height = 0;
  bool alpha = false;
  std::size_t line = 0;
  std::vector<Taps> htaps, vtaps;
  std::vector<float> row;  // one source row, premultiplied
  // Reducing: which target rows each source row adds to, with what weight, and the target
  // rows' sums. Enlarging: every filtered source row.
  std::vector<std::uint32_t> starts;
  // Source row s owns the entries from starts[s] up to starts[s + 1], each a target row and its
  // weight.
  std::vector<std::pair<std::uint32_t, float>> uses;
  std::vector<float> sums, filtered, horizontal;
  std::uint32_t next = 0;  // the next source row
  Image out;

  // The height alone decides this. With an equal height the filtered rows are kept, even if the
  // width shrinks.
  bool reducing() const { return height < sh; }

  // Filters one source row to the target width, leaving floats on the 0..255 scale. It uses row as
  // scratch space, so two calls can't run at once on the same state.
  void filter_row(const std::uint8_t* src, float* dst) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      // Colour is multiplied by alpha so that hidden colours of transparent pixels add nothing.
      // Alpha itself is filtered as it is.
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
  }

  // Turns one finished float row into bytes and undoes the weighting: colour 200 at alpha 128 was
  // held as about 100.4, and times 255 / 128 it is 200 again.
  void emit_row(std::uint32_t y, const float* acc) {
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* p = acc + std::size_t{x} * ch;
      if (alpha) {
        // Clamped before the division, since overshoot would otherwise skew the colours. Alpha 0
        // gives colour 0.
        const float a = std::clamp(p[ch - 1], 0.0f, 255.0f);
        const float inv = a > 0.0f ? 255.0f / a : 0.0f;
        for (std::uint32_t c = 0; c + 1 < ch; ++c) dst[x * ch + c] = to_byte(p[c] * inv);
        dst[x * ch + ch - 1] = to_byte(a);
      } else {
        for (std::uint32_t c = 0; c < ch; ++c) dst[x * ch + c] = to_byte(p[c]);
      }
    }
  }
};

// The moves and the destructor are defined here because unique_ptr can delete State only where its
// type is complete.
RowReducer::RowReducer(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowReducer::RowReducer(RowReducer&&) noexcept = default;
RowReducer& RowReducer::operator=(RowReducer&&) noexcept = default;
RowReducer::~RowReducer() = default;

// Checks the sizes, then prepares all weights and buffers, so add_row has no allocation of its
// own. Source and target share the layout.
Result<RowReducer> RowReducer::start(std::uint32_t src_width, std::uint32_t src_height,
                                     Layout layout, std::uint32_t width, std::uint32_t height,
                                     Filter filter) {
  if (bytes_per_sample(layout) != 1) {
    return std::unexpected(ImageError{"resize: " + std::string(layout_name(layout)) +
                                      " images are not resampled; convert to 8-bit first"});
  }
  if (src_width == 0 || src_height == 0)
    return std::unexpected(ImageError{"resize: the source image has no pixels"});
  auto out_size = checked_buffer_size(width, height, layout);
  if (!out_size) return std::unexpected(ImageError{"resize: " + out_size.error().message});
  auto st = std::make_unique<State>();
  st->sw = src_width;
  st->sh = src_height;
  st->ch = channel_count(layout);
  st->alpha = st->ch == 2 || st->ch == 4;
  st->width = width;
  st->height = height;
  st->line = std::size_t{width} * st->ch;
  st->htaps = make_taps(src_width, width, filter);
  st->vtaps = make_taps(src_height, height, filter);
  st->row.resize(std::size_t{src_width} * st->ch);
  st->out.width = width;
  st->out.height = height;
  st->out.layout = layout;
  st->out.pixels.resize(*out_size);
  // Each target row's vertical sum takes its taps' terms in their order. Reducing, the sums of
  // all target rows are made as the source rows come, which holds the target's rows instead of
  // every filtered source row (a 4096-row picture reduced to 256 held 32 MB of them);
  // enlarging, one sum at a time from the filtered rows at the end.
  if (st->reducing()) {
    // Counts the uses of source row s at index s + 1, so that the running sum turns counts into
    // start positions. From 3 rows to 2 with Area the counts 0, 1, 2, 1 become 0, 1, 3, 4: the
    // middle row feeds both target rows.
    st->starts.assign(std::size_t{src_height} + 1, 0);
    for (const Taps& t : st->vtaps)
      for (std::size_t k = 0; k < t.weights.size(); ++k) ++st->starts[t.first + k + 1];
    for (std::uint32_t y = 0; y < src_height; ++y) st->starts[y + 1] += st->starts[y];
    st->uses.resize(st->starts[src_height]);
    // A write position for each source row. It is a copy, because starts must keep the beginnings
    // for add_row.
    std::vector<std::uint32_t> fill(st->starts.begin(), st->starts.end() - 1);
    for (std::uint32_t y = 0; y < height; ++y) {
      const Taps& t = st->vtaps[y];
      for (std::size_t k = 0; k < t.weights.size(); ++k)
        st->uses[fill[t.first + k]++] = {y, t.weights[k]};
    }
    st->sums.assign(st->line * height, 0.0f);
    st->filtered.resize(st->line);
  } else {
    st->horizontal.resize(st->line * src_height);
  }
  return RowReducer(std::move(st));
}

// Takes the next source row, which must hold the source width times the channel count in bytes.
// The pointer isn't kept after the call. Rows past the source height are ignored.
void RowReducer::add_row(const std::uint8_t* row) {
  State& st = *state_;
  if (st.next >= st.sh) return;
  const std::uint32_t s = st.next++;
  if (!st.reducing()) {
    st.filter_row(row, st.horizontal.data() + s * st.line);
    return;
  }
  // The row feeds no target row, so filtering it would be wasted. It has already been counted,
  // which finish depends on.
  if (st.starts[s] == st.starts[s + 1]) return;
  st.filter_row(row, st.filtered.data());
  // Source rows come in ascending order, so each sum adds its terms in the same order as its taps
  // and rounds the same way.
  for (std::uint32_t u = st.starts[s]; u < st.starts[s + 1]; ++u) {
    float* acc = st.sums.data() + st.uses[u].first * st.line;
    const float w = st.uses[u].second;
    for (std::size_t i = 0; i < st.line; ++i) acc[i] += w * st.filtered[i];
  }
}

std::uint32_t RowReducer::rows_taken() const { return state_->next; }

// Must be called after the last source row, and consumes the reducer: on success the state is gone
// and no other method may be called on it. With rows still missing it returns an error and leaves
// the state in place.
Result<Image> RowReducer::finish() && {
  State& st = *state_;
  if (st.next != st.sh)
    return std::unexpected(
        ImageError{"resize: " + std::to_string(st.sh - st.next) + " source rows were never given"});
  if (st.reducing()) {
    for (std::uint32_t y = 0; y < st.height; ++y) st.emit_row(y, st.sums.data() + y * st.line);
  } else {
    std::vector<float> acc(st.line);
    for (std::uint32_t y = 0; y < st.height; ++y) {
      const Taps& t = st.vtaps[y];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float w = t.weights[k];
        const float* src = st.horizontal.data() + (t.first + k) * st.line;
        for (std::size_t i = 0; i < st.line; ++i) acc[i] += w * src[i];
      }
      st.emit_row(y, acc.data());
    }
  }
  Image out = std::move(st.out);
  state_.reset();
  return out;
}

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter) {
  if (bytes_per_sample(image.layout) != 1) {
    return std::unexpected(ImageError{"resize: " + std::string(layout_name(image.layout)) +
                                      " images are not resampled; convert to 8-bit first"});
  }
  // Makes sure that each row pointer passed on below lies inside the buffer.
  if (!image.consistent())
    return std::unexpected(ImageError{"resize: pixel buffer does not match the size"});
  auto reducer = RowReducer::start(image.width, image.height, image.layout, width, height, filter);
  if (!reducer) return std::unexpected(reducer.error());
  const std::size_t stride = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y)
    reducer->add_row(image.pixels.data() + y * stride);
  return std::move(*reducer).finish();
}

}  // namespace facilities::image
