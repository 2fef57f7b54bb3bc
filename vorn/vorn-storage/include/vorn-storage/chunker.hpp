#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StorageError;

// Content-defined chunking: FastCDC (2020 form, two bytes a step, normalisation level 1).
inline constexpr std::uint64_t kChunkMin = 32768;
inline constexpr std::uint64_t kChunkAverage = 65536;
inline constexpr std::uint64_t kChunkMax = 262144;
inline constexpr std::uint64_t kMaskSmall = 0x0000d90703537000ULL;
inline constexpr std::uint64_t kMaskLarge = 0x0000d90f03530000ULL;

// How content is cut: content-defined (fixed_size 0) or in pieces of fixed_size bytes.
struct ChunkerKind {
  std::uint64_t fixed_size = 0;
  // The kind a write's fixed_size_chunk option selects: 0 content-defined, else fixed
  // pieces of min(value, 262144).
  static ChunkerKind from_option(std::uint64_t fixed_size_chunk) {
    return ChunkerKind{fixed_size_chunk < kChunkMax ? fixed_size_chunk : kChunkMax};
  }
  bool content_defined() const { return fixed_size == 0; }
};

// The length of the first piece of `source` (the whole of it when it is short): the gear
// hash starts at zero and only the piece's own bytes, at most kChunkMax, are examined.
std::size_t fastcdc_cut(std::span<const std::uint8_t> source);

struct ChunkRange {
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Cuts a whole in-memory buffer; the ranges cover it in order (none for an empty buffer).
std::vector<ChunkRange> chunk_ranges(std::span<const std::uint8_t> content, ChunkerKind kind);

// One piece handed out by the streaming chunker: its own copy of the bytes and its offset in
// the content.
struct ChunkPiece {
  IoBytes bytes;
  std::uint64_t offset = 0;
};

// The streaming chunker of a file of known length: reads it in blocks with one read always
// running ahead, and cuts exactly where chunk_ranges would cut the same bytes. A
// content-defined cut is only made while a maximum-size piece of bytes lies ahead of the
// last cut (or the input has ended), so the read size never moves a cut.
// Owned and used by one thread; the read tasks run on the blocking pool.
class Chunker {
 public:
  // Waits for the memory the buffers need, then allocates them.
  static Chunker create(io::IoFile file, std::uint64_t length, ChunkerKind kind);
  Chunker(Chunker&&) noexcept;
  Chunker& operator=(Chunker&&) noexcept;
  ~Chunker();

  // The next piece, nullopt at the end of the content. Errors: "chunker read task failure",
  // a read failure with the context "read file for chunking" (also for a file shorter than
  // its announced length), then "chunker was used again after a read failure".
  std::expected<std::optional<ChunkPiece>, StorageError> next_chunk();

  // What the chunker holds of the memory budget, its buffer size, and the lengths of the
  // reads made so far.
  std::size_t memory_permits() const { return permit_.count(); }
  std::uint64_t buffer_size() const { return buffer_size_; }
  bool has_spare() const { return has_spare_buffer_; }
  const std::vector<std::uint64_t>& read_lengths() const { return reads_; }

  // The memory request for a content length: the buffers plus one largest piece.
  static std::uint64_t memory_request(std::uint64_t length);

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  struct ReadDone {
    Buffer buffer;
    io::IoResult<void> result;
  };
  Chunker() = default;
  void spawn_read(Buffer buffer);
  void refill_window(Buffer buffer, std::uint64_t n);
  void cut_window();

  ChunkerKind kind_;
  io::IoFile file_;
  std::uint64_t total_ = 0;
  std::uint64_t buffer_size_ = 0;
  bool has_spare_buffer_ = false;
  Buffer current_;
  std::optional<Buffer> spare_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queue_;
  std::uint64_t window_start_ = 0;
  std::uint64_t buffered_ = 0;
  std::uint64_t reserve_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<facilities::runtime::JoinHandle<ReadDone>> in_flight_;
  std::uint64_t in_flight_len_ = 0;
  std::uint64_t window_offset_ = 0;
  std::uint64_t bytes_read_ = 0;
  MemoryPermit permit_;
  bool failed_ = false;
  bool ended_ = false;
  std::vector<std::uint64_t> reads_;
};

}  // namespace vorn::storage
