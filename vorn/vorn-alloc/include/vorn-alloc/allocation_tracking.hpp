#pragma once

// Allocation tracking: every allocation and free becomes a record (timestamp, address, size,
// eight return addresses) that a background thread appends to a dump file.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vorn::alloc {

// File name of the process-wide dump, created in the current working directory.
inline constexpr const char* kAllocationDumpName = "allocations.dmp";

// The size field of a free record.
inline constexpr std::uint64_t kFreeRecordSize = ~std::uint64_t{0};

inline constexpr std::size_t kReturnAddressSlots = 8;
inline constexpr std::size_t kDumpRecordBytes = 96;

struct AllocationRecord {
  std::uint64_t timestamp;
  std::uint64_t address;
  std::uint64_t size;
  std::array<std::uint64_t, kReturnAddressSlots> return_addresses;
};

// Microseconds on the monotonic clock since the first call in the process. Thread-safe.
std::uint64_t tracking_clock_micros() noexcept;

// Fills `out` with the return addresses of the caller's caller and up, innermost first, 0
// in unused slots. `skip` frames (this routine and its callers) are left out first.
void capture_return_addresses(std::array<std::uint64_t, kReturnAddressSlots>& out,
                              unsigned skip) noexcept;

// The 96-byte little-endian dump form of a record: timestamp, address, size, the slot
// count (8), then the 8 return addresses.
std::array<std::byte, kDumpRecordBytes> encode_dump_record(const AllocationRecord& record) noexcept;

// True while the calling thread builds a record (and for the writer thread's whole life):
// allocations made then are not recorded.
bool inside_tracking() noexcept;

// Queues records for one dump file and writes them from a thread of its own, started with
// the first record. Records are written in the order they were queued. A dump file that
// cannot be created, or a write that fails, loses records silently; allocation never fails
// because of tracking. Failing to start the writer thread ends the process.
// Thread-safe. The process-wide recorder (process_recorder) is never destroyed; a recorder
// made by a test stops its writer on destruction after writing what was queued.
class AllocationRecorder {
 public:
  // `path` is copied; at most 4095 bytes are kept.
  explicit AllocationRecorder(const char* path) noexcept;
  ~AllocationRecorder();
  AllocationRecorder(const AllocationRecorder&) = delete;
  AllocationRecorder& operator=(const AllocationRecorder&) = delete;

  // Records an allocation of `size` bytes at `address` / a free of `address`, with the
  // caller's return addresses, unless the calling thread is already inside tracking.
  void record_allocation(const void* address, std::uint64_t size) noexcept;
  void record_free(const void* address) noexcept;
  // A reallocation: a free of `old_address` (when not null) followed by an allocation of
  // `new_size` bytes at `new_address` (when not null), with the same return addresses.
  void record_reallocation(const void* old_address, const void* new_address,
                           std::uint64_t new_size) noexcept;

  // Blocks until every record queued before the call was written or dropped.
  void flush() noexcept;

  // Whether the writer thread could create the dump file (false before the first record).
  bool dump_open() const noexcept;

 private:
  struct Node;
  void record(const void* first, std::uint64_t first_size, const void* second,
              std::uint64_t second_size) noexcept;
  void enqueue(Node* first, Node* second) noexcept;
  void start_writer() noexcept;
  static void* writer_main(void* self) noexcept;

  char path_[4096];
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool writer_gone_ = false;
  std::atomic<bool> dump_open_{false};
  unsigned long writer_ = 0;
  bool joinable_ = false;
};

// The process-wide recorder writing kAllocationDumpName, created on first use.
AllocationRecorder& process_recorder() noexcept;

}  // namespace vorn::alloc
