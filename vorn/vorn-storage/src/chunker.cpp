/*
 * Splits content into chunks, either where a rolling hash over the bytes meets a mask or at a
 * fixed size. The in-memory path returns ranges over a span; the streaming path reads a file
 * through background tasks, with at most one read in flight. Each finished read becomes the new
 * window, with the uncut tail of the old one copied in front, and is cut into a queue that
 * next_chunk empties before it touches the buffers again. The window positions carry no lock, so
 * calls on one chunker must not overlap.
 */
#include "vorn-storage/chunker.hpp"

#include <algorithm>
#include <cstring>

#include "facilities/runtime/spawn.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-storage/gear_table.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

namespace {
// The loops below take two bytes per step. The first byte of a pair is tested while the hash
// stands one bit further left than in a bytewise loop, so its mask moves left by one as well.
constexpr std::uint64_t kMaskSmallShifted = kMaskSmall << 1;
constexpr std::uint64_t kMaskLargeShifted = kMaskLarge << 1;
constexpr std::uint64_t kSingleBufferLimit = 524288;
}  // namespace

// Returns the length of the first chunk of `source`: all of it when it has at most kChunkMin bytes
// (0 for an empty span), otherwise never more than kChunkMax. kMaskSmall decides before the
// average position and kMaskLarge after it.
std::size_t fastcdc_cut(std::span<const std::uint8_t> source) {
  std::size_t remaining = source.size();
  if (remaining <= kChunkMin) return remaining;
  std::size_t center = kChunkAverage;
  if (remaining > kChunkMax) {
    remaining = kChunkMax;
  } else if (remaining < center) {
    center = remaining;
  }
  const std::uint8_t* s = source.data();
  // Counts byte pairs, not bytes. Starting here means the bytes below the minimum are neither
  // hashed nor cut.
  std::size_t index = kChunkMin / 2;
  std::uint64_t hash = 0;
  while (index < center / 2) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + kGearShifted[s[a]];
    if ((hash & kMaskSmallShifted) == 0) return a;
    hash += kGear[s[a + 1]];
    if ((hash & kMaskSmall) == 0) return a + 1;
    ++index;
  }
  while (index < remaining / 2) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + kGearShifted[s[a]];
    if ((hash & kMaskLargeShifted) == 0) return a;
    hash += kGear[s[a + 1]];
    if ((hash & kMaskLarge) == 0) return a + 1;
    ++index;
  }
  return remaining;
}

std::vector<ChunkRange> chunk_ranges(std::span<const std::uint8_t> content, ChunkerKind kind) {
  std::vector<ChunkRange> out;
  const std::uint64_t n = content.size();
  std::uint64_t c = 0;
  while (c < n) {
    std::uint64_t len =
        kind.content_defined() ? fastcdc_cut(content.subspan(c)) : std::min(kind.fixed_size, n - c);
    out.push_back({c, c + len});
    c += len;
  }
  return out;
}

// Bytes to reserve for one chunker: the copied-out piece plus its buffers. A length of 600000 is
// over the limit and asks for min(600000, kChunkMax) + 2 * 524288.
std::uint64_t Chunker::memory_request(std::uint64_t length) {
  const std::uint64_t piece = std::min(length, kChunkMax);
  const std::uint64_t buffers = std::min(length, kSingleBufferLimit);
  return piece + (length > kSingleBufferLimit ? 2 * buffers : buffers);
}

Chunker Chunker::create(io::IoFile file, std::uint64_t length, ChunkerKind kind) {
  Chunker c;
  c.kind_ = kind;
  c.file_ = std::move(file);
  c.total_ = length;
  c.buffer_size_ = std::min(length, kSingleBufferLimit);
  c.reserve_ = length > kSingleBufferLimit ? kChunkMax : 0;
  // Taken before the buffers are allocated, so a caller waiting for budget holds no buffer
  // meanwhile.
  c.permit_ = acquire_memory(memory_request(length));
  c.current_ = Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(c.buffer_size_),
                      static_cast<std::size_t>(c.buffer_size_)};
  if (length > kSingleBufferLimit) {
    c.spare_ = Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(c.buffer_size_),
                      static_cast<std::size_t>(c.buffer_size_)};
    c.has_spare_buffer_ = true;
  }
  c.window_start_ = c.reserve_;
  return c;
}

Chunker::Chunker(Chunker&&) noexcept = default;
Chunker& Chunker::operator=(Chunker&&) noexcept = default;
Chunker::~Chunker() {
  // The read in flight owns its buffer; let it finish unobserved.
  if (in_flight_) in_flight_->detach();
}

void Chunker::spawn_read(Buffer buffer) {
  const std::uint64_t left = total_ > bytes_read_ ? total_ - bytes_read_ : 0;
  const std::uint64_t len = std::min<std::uint64_t>(left, buffer.size - reserve_);
  const std::uint64_t offset = bytes_read_;
  const std::uint64_t at = reserve_;
  io::IoFile file = file_;
  in_flight_len_ = len;
  reads_.push_back(len);
  in_flight_.emplace(
      rt::spawn_blocking([file, buffer = std::move(buffer), offset, at, len]() mutable -> ReadDone {
        ReadDone done{std::move(buffer), {}};
        if (len > 0) {
          std::span<std::uint8_t> page(done.buffer.data.get() + at, len);
          done.result =
              file.read_into_pages(offset, std::span<const std::span<std::uint8_t>>(&page, 1));
        }
        return done;
      }));
}

// Makes the read buffer the current window. The tail is copied to end exactly at reserve_, where
// the new bytes begin, so both are contiguous: with 500 bytes buffered and 420 consumed, 80 bytes
// move to reserve_ - 80 and the window holds 80 + n. The tail must therefore fit in the reserve.
void Chunker::refill_window(Buffer buffer, std::uint64_t n) {
  const std::uint64_t tail = buffered_ - consumed_;
  const std::uint64_t new_start = reserve_ - tail;
  if (tail > 0) {
    std::memcpy(buffer.data.get() + new_start, current_.data.get() + window_start_ + consumed_,
                tail);
  }
  if (current_.data) spare_ = std::move(current_);
  current_ = std::move(buffer);
  window_offset_ += consumed_;
  window_start_ = new_start;
  buffered_ = tail + n;
  consumed_ = 0;
}

void Chunker::cut_window() {
  std::uint64_t c = 0;
  const std::uint8_t* window = current_.data.get() + window_start_;
  if (!kind_.content_defined()) {
    const std::uint64_t s = kind_.fixed_size;
    while (c < buffered_) {
      const std::uint64_t r = buffered_ - c;
      std::uint64_t len = 0;
      if (r >= s) {
        len = s;
      } else if (ended_) {
        len = r;
      } else {
        break;
      }
      queue_.emplace_back(window_start_ + c, len);
      c += len;
    }
  } else {
    while (c < buffered_) {
      // fastcdc_cut looks at up to kChunkMax bytes. Cutting with fewer before the end would take
      // the window's edge for the end of the content, and boundaries would depend on the read
      // size.
      if (!ended_ && c + kChunkMax > buffered_) break;
      const std::uint64_t len = fastcdc_cut({window + c, static_cast<std::size_t>(buffered_ - c)});
      queue_.emplace_back(window_start_ + c, len);
      c += len;
    }
  }
  consumed_ = c;
}

std::expected<std::optional<ChunkPiece>, StorageError> Chunker::next_chunk() {
  for (;;) {
    if (failed_) {
      return std::unexpected(
          StorageError::from_message("chunker was used again after a read failure"));
    }
    if (!queue_.empty()) {
      auto [at, len] = queue_.front();
      queue_.pop_front();
      if (at + len > current_.size) {
        return std::unexpected(StorageError::from_message("chunker cut outside its buffer"));
      }
      ChunkPiece piece;
      // Copied, because the buffer is filled again by a later read while the caller may still hold
      // the piece.
      piece.bytes = IoBytes::copy_of(
          std::span<const std::uint8_t>(current_.data.get() + at, static_cast<std::size_t>(len)));
      // Turns a buffer position into a content offset: at 1300 with the window starting at 1000
      // and window_offset_ 5000 gives 5300.
      piece.offset = at + window_offset_ - window_start_;
      return piece;
    }
    if (ended_) return std::nullopt;
    if (!in_flight_) {
      Buffer b;
      if (spare_) {
        b = std::move(*spare_);
        spare_.reset();
      } else {
        b = std::move(current_);
      }
      spawn_read(std::move(b));
    }
    auto joined = in_flight_->join();
    in_flight_.reset();
    if (!joined) {
      failed_ = true;
      return std::unexpected(StorageError::from_message("chunker read task failure"));
    }
    if (!joined->result) {
      failed_ = true;
      return error_set::with_context<StorageError>(
          std::expected<std::optional<ChunkPiece>, io::IoError>(
              std::unexpected(std::move(joined->result.error()))),
          error_set::context::foreign::read_file_for_chunking);
    }
    bytes_read_ += in_flight_len_;
    if (bytes_read_ >= total_) ended_ = true;
    refill_window(std::move(joined->buffer), in_flight_len_);
    cut_window();
    // Reads ahead into the spare buffer while the queued pieces are handed out. bytes_read_ must
    // already be advanced, since spawn_read takes its file offset from it.
    if (!in_flight_ && bytes_read_ < total_ && spare_) {
      Buffer b = std::move(*spare_);
      spare_.reset();
      spawn_read(std::move(b));
    }
  }
}

}  // namespace vorn::storage
