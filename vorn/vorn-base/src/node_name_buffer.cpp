/*
 * A growable byte buffer that uses the allocator it was given, or the global one when there is
 * none. Appending grows the block through reallocate, and release_storage is the one place that
 * frees it. A capacity of 0 means that no block is owned, which makes repeated releases and
 * moved-from buffers harmless.
 */
#include "vorn-base/node_name_buffer.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <vorn-alloc/global_alloc.hpp>

#include "vorn-base/fatal.hpp"

namespace vorn::base {
namespace {
constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 63) - 1;
}

// The source is left empty with capacity 0, so its destructor frees nothing; it keeps its
// allocator.
NodeNameBuffer::NodeNameBuffer(NodeNameBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      allocator_(other.allocator_) {}

NodeNameBuffer& NodeNameBuffer::operator=(NodeNameBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go back to the old allocator, so this comes before allocator_ is
    // overwritten.
    release_storage();
    storage_ = std::exchange(other.storage_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    allocator_ = other.allocator_;
  }
  return *this;
}

NodeNameBuffer::~NodeNameBuffer() { release_storage(); }

void NodeNameBuffer::reallocate(std::uint64_t capacity) {
  if (capacity > kMaxCapacity) fatal_error("node name buffer capacity overflows a layout");
  const auto size = static_cast<std::size_t>(capacity);
  void* block = allocator_ ? allocator_->ops->allocate(allocator_->data, 1, size)
                           : vorn::alloc::global_alloc(1, size);
  if (block == nullptr) vorn::alloc::allocation_failure(1, size);
  if (length_ > 0) std::memcpy(block, storage_, static_cast<std::size_t>(length_));
  // Runs after the copy, and before capacity_ changes, because the old block is freed with its old
  // size. It leaves length_ alone, so the copied bytes still count.
  release_storage();
  storage_ = static_cast<std::uint8_t*>(block);
  capacity_ = capacity;
}

void NodeNameBuffer::release_storage() noexcept {
  if (capacity_ == 0) return;
  const auto size = static_cast<std::size_t>(capacity_);
  if (allocator_) {
    allocator_->ops->release(allocator_->data, storage_, 1, size);
  } else {
    vorn::alloc::global_dealloc(storage_, 1, size);
  }
  storage_ = nullptr;
  capacity_ = 0;
}

NodeNameBuffer node_name_buffer_with_capacity(
    std::uint64_t capacity, std::optional<vorn::alloc::AllocatorHandle> allocator) {
  NodeNameBuffer buffer;
  buffer.allocator_ = allocator;
  if (capacity > 0) buffer.reallocate(capacity);
  return buffer;
}

void node_name_buffer_append(NodeNameBuffer& buffer, std::span<const std::uint8_t> bytes) {
  // Returning here also keeps null pointers away from memcpy when both sides are empty.
  if (bytes.empty()) return;
  const std::uint64_t n = bytes.size();
  // A sum that would wrap is pinned to the maximum, which reallocate then refuses with a fatal
  // error.
  const std::uint64_t needed = buffer.length_ > std::numeric_limits<std::uint64_t>::max() - n
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : buffer.length_ + n;
  if (needed > buffer.capacity_) {
    const std::uint64_t doubled = buffer.capacity_ > kMaxCapacity
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : buffer.capacity_ * 2;
    // Doubling keeps repeated appends cheap. With capacity 16 and length 10, adding 10 bytes
    // allocates 32, while adding 40 allocates the 50 needed.
    buffer.reallocate(doubled > needed ? doubled : needed);
  }
  std::memcpy(buffer.storage_ + buffer.length_, bytes.data(), bytes.size());
  buffer.length_ = needed;
}

void node_name_buffer_release(NodeNameBuffer&& buffer) noexcept {
  buffer.release_storage();
  buffer.length_ = 0;
}

}  // namespace vorn::base
