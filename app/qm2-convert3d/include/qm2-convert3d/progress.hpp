#pragma once

#include <cstdint>

namespace qm2::convert3d {

// Stage numbers passed to `ConvertProgress::report`.
using ConvertStage = std::uint8_t;
inline constexpr ConvertStage kStageReading = 0;
inline constexpr ConvertStage kStageBuilding = 1;
inline constexpr ConvertStage kStageWriting = 2;

// Progress sink and cancellation source of one conversion; both calls come from the
// converting thread.
class ConvertProgress {
 public:
  virtual ~ConvertProgress() = default;
  virtual bool is_cancelled() const = 0;
  virtual void report(ConvertStage stage, float fraction) = 0;
};

}  // namespace qm2::convert3d
