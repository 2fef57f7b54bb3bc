#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace qm2::file_metadata {

// What one extraction of a file for a thumbnail of `max_size` is expected to hold at its
// height: the file's bytes and the decoded pixels with one working copy of them (decoders,
// colour conversion and the reduction each keep a picture while they make the next); for a
// picture whose rows go straight into the reduction (JPEG, PSD, 8-bit PNG that is not
// interlaced), the reduction's sums and pictures instead of the decoded ones. From the file's
// size and, for a picture, the size its header declares; `extension` names pictures without a
// magic number (TGA). A file whose size cannot be read counts as `unknown_bytes`.
std::uint64_t extraction_memory_estimate(const std::filesystem::path& file,
                                         std::string_view extension, std::uint32_t max_size,
                                         std::uint64_t unknown_bytes);

// Bytes that the extractions running at once may hold by their estimates. Takers are served
// in arrival order, so a large one is not passed over for ever by small ones; one larger than
// the whole budget runs alone, once nothing else is held. Safe for concurrent use.
class ExtractionMemory {
 public:
  // 0 means no bound.
  explicit ExtractionMemory(std::uint64_t limit) : limit_(limit) {}

  // Blocks until `bytes` fit, or `give_up` (asked again at each wake) answers true. Returns
  // the bytes taken (0 after giving up); each non-zero taking is handed back with release.
  std::uint64_t take(std::uint64_t bytes, const std::function<bool()>& give_up);
  void release(std::uint64_t bytes);
  // Wakes every waiting taker to ask its give_up again.
  void wake_all();

  std::uint64_t held() const;
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in arrival order
};

// One extraction's share of an ExtractionMemory, handed back when it ends.
class MemoryShare {
 public:
  MemoryShare() = default;
  MemoryShare(ExtractionMemory& memory, std::uint64_t bytes, const std::function<bool()>& give_up)
      : memory_(&memory), bytes_(memory.take(bytes, give_up)) {}
  ~MemoryShare() {
    if (memory_ && bytes_) memory_->release(bytes_);
  }
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;
  // False when the taker gave up.
  bool taken() const { return bytes_ != 0; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  ExtractionMemory* memory_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace qm2::file_metadata
