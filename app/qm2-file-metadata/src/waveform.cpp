/*
 * Reduces a stream of samples to a fixed number of min/max byte pairs. push() fills buckets and
 * halves their number whenever twice the wanted count is reached, so memory stays bounded even for
 * an unknown length; finish() spreads the pairs over the output.
 */
#include "qm2-file-metadata/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm2::file_metadata {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A NaN `current` gives way to the next value; a NaN `value` loses the comparison and is ignored.
float lower(float current, float value) {
  return (std::isnan(current) || value < current) ? value : current;
}
float higher(float current, float value) {
  return (std::isnan(current) || value > current) ? value : current;
}

// Full scale maps to 127 on both sides: -1.0 gives -127, and 2.0 is clamped to 127.
std::int8_t to_byte(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(std::clamp(v, -1.0f, 1.0f) * 127.0f);
  return static_cast<std::int8_t>(std::clamp(r, -128.0f, 127.0f));
}

}  // namespace

PeakAccumulator::PeakAccumulator(bool length_known, std::uint64_t total_values,
                                 std::uint32_t buckets)
    : current_min_(kInf), current_max_(-kInf) {
  wanted_ = buckets == 0 ? 1 : buckets;
  limit_ = 2ull * wanted_;
  pairs_.reserve(static_cast<std::size_t>(limit_));
  bucket_length_ = length_known ? std::max<std::uint64_t>(1, total_values / wanted_) : 1;
}

void PeakAccumulator::push(float value) {
  current_min_ = lower(current_min_, value);
  current_max_ = higher(current_max_, value);
  if (++filled_ < bucket_length_) return;
  pairs_.push_back({current_min_, current_max_});
  current_min_ = kInf;
  current_max_ = -kInf;
  filled_ = 0;
  // With 4 wanted, the 8th pair triggers a merge into 4, and later buckets take twice as many
  // values.
  if (pairs_.size() == limit_) {
    for (std::size_t j = 0; j < wanted_; ++j) {
      pairs_[j] = {lower(pairs_[2 * j].min, pairs_[2 * j + 1].min),
                   higher(pairs_[2 * j].max, pairs_[2 * j + 1].max)};
    }
    pairs_.resize(wanted_);
    bucket_length_ *= 2;
  }
}

Peaks PeakAccumulator::finish() && {
  if (filled_ > 0) pairs_.push_back({current_min_, current_max_});
  Peaks out;
  out.buckets = wanted_;
  out.bytes.assign(2 * std::size_t{wanted_}, 0);
  const std::uint64_t a = pairs_.size();
  const std::uint64_t n = wanted_;
  if (a == 0) return out;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Two pairs over 4 buckets give `lo` 0, 0, 1, 1; lo + 1 keeps each range non-empty, so pairs
    // repeat.
    const std::uint64_t lo = a * i / n;
    std::uint64_t hi = a * (i + 1) / n;
    hi = std::min(std::max(hi, lo + 1), a);
    float mn = kInf, mx = -kInf;
    for (std::uint64_t k = lo; k < hi; ++k) {
      mn = lower(mn, pairs_[k].min);
      mx = higher(mx, pairs_[k].max);
    }
    // Holds when the range saw nothing but NaN; its bytes stay 0.
    if (mn > mx) continue;
    out.bytes[2 * i] = to_byte(mn);
    out.bytes[2 * i + 1] = to_byte(mx);
  }
  return out;
}

float frame_peak(const float* samples, std::size_t channels) {
  float pick = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) {
    // Compares magnitudes but keeps the sign: {0.2, -0.7} gives -0.7.
    if (std::abs(samples[c]) > std::abs(pick)) pick = samples[c];
  }
  return pick;
}

}  // namespace qm2::file_metadata
