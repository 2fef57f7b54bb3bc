#pragma once

#include <cstdint>

namespace qm2::convert3d {

// The size every GLB we write must stay below: kGlbLimit, the reach of its 32-bit length
// fields. Tests lower it to show the refusal without gigabytes of data.
std::uint64_t glb_size_limit();

class ScopedGlbSizeLimit {
 public:
  explicit ScopedGlbSizeLimit(std::uint64_t limit);
  ~ScopedGlbSizeLimit();
  ScopedGlbSizeLimit(const ScopedGlbSizeLimit&) = delete;
  ScopedGlbSizeLimit& operator=(const ScopedGlbSizeLimit&) = delete;

 private:
  std::uint64_t previous_;
};

}  // namespace qm2::convert3d
