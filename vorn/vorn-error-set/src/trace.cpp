/*
 * Keeps the bounded list of call sites as a plain array in age order, shifting it when full.
 */
#include "vorn-error-set/trace.hpp"

#include <algorithm>
#include <utility>

namespace vorn::error_set {

void Trace::push(Location location) {
  if (size_ == kMaxLocations) {
    // Entries 1 to 15 move down to 0 to 14, which frees the last slot for the new location.
    std::move(entries_.begin() + 1, entries_.end(), entries_.begin());
    --size_;
    overflow_ = true;
  }
  entries_[size_++] = std::move(location);
}

const SharedText* Trace::newest_context() const {
  for (std::size_t i = size_; i > 0; --i) {
    if (entries_[i - 1].context) return &entries_[i - 1].context;
  }
  return nullptr;
}

}  // namespace vorn::error_set
