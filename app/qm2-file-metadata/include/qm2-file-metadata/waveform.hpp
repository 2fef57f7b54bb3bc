#pragma once

#include <cstdint>
#include <vector>

namespace qm2::file_metadata {

// Min/max peaks of a stream, `buckets` pairs of signed bytes (full scale 127), min first.
struct Peaks {
  std::vector<std::int8_t> bytes;
  std::uint32_t buckets = 0;
};

// One pass over a stream of unknown or known length with bounded memory: fixed-length
// buckets, merged pairwise (and their length doubled) whenever twice the wanted count is
// reached, resampled to exactly the wanted count at the end.
class PeakAccumulator {
 public:
  PeakAccumulator(bool length_known, std::uint64_t total_values, std::uint32_t buckets);
  // One value per audio frame: the channel sample of largest magnitude, sign kept.
  void push(float value);
  Peaks finish() &&;

 private:
  struct Pair {
    float min, max;
  };
  std::vector<Pair> pairs_;
  float current_min_;
  float current_max_;
  std::uint64_t limit_;
  std::uint64_t filled_ = 0;
  std::uint64_t bucket_length_;
  std::uint32_t wanted_;
};

// The value a frame contributes: the sample of largest magnitude; the earliest wins ties.
float frame_peak(const float* samples, std::size_t channels);

}  // namespace qm2::file_metadata
