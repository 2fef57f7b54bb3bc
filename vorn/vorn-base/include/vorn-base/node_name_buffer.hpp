#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <vorn-alloc/allocator_select.hpp>

namespace vorn::base {

// A growable byte buffer for node names, with storage from its own allocator when one is
// given, else from the global allocator. Storage has alignment 1; the largest capacity is
// 2^63 - 1 bytes. Owns its storage and returns it on destruction or release. Move-only.
// One thread at a time.
class NodeNameBuffer {
 public:
  NodeNameBuffer() = default;
  NodeNameBuffer(NodeNameBuffer&& other) noexcept;
  NodeNameBuffer& operator=(NodeNameBuffer&& other) noexcept;
  NodeNameBuffer(const NodeNameBuffer&) = delete;
  NodeNameBuffer& operator=(const NodeNameBuffer&) = delete;
  ~NodeNameBuffer();

  std::uint8_t* storage() const { return storage_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::optional<vorn::alloc::AllocatorHandle>& allocator() const { return allocator_; }
  std::span<const std::uint8_t> bytes() const { return {storage_, length_}; }

 private:
  friend NodeNameBuffer node_name_buffer_with_capacity(std::uint64_t,
                                                       std::optional<vorn::alloc::AllocatorHandle>);
  friend void node_name_buffer_append(NodeNameBuffer&, std::span<const std::uint8_t>);
  friend void node_name_buffer_release(NodeNameBuffer&&) noexcept;

  void reallocate(std::uint64_t capacity);
  void release_storage() noexcept;

  std::uint8_t* storage_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t capacity_ = 0;
  std::optional<vorn::alloc::AllocatorHandle> allocator_;
};

// A buffer with length 0 and exactly `capacity` bytes of storage (none for 0), taken from
// `allocator` when given. A capacity above 2^63 - 1 ends the process with "node name buffer
// capacity overflows a layout"; a refused allocation ends it through allocation_failure.
NodeNameBuffer node_name_buffer_with_capacity(
    std::uint64_t capacity, std::optional<vorn::alloc::AllocatorHandle> allocator = {});

// Appends `bytes`. When they do not fit, the storage grows to exactly the larger of twice
// the old capacity and the needed size. Same fatal failures as node_name_buffer_with_capacity.
void node_name_buffer_append(NodeNameBuffer& buffer, std::span<const std::uint8_t> bytes);
inline void node_name_buffer_append(NodeNameBuffer& buffer, std::string_view text) {
  node_name_buffer_append(
      buffer, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
}

// Returns the storage to the allocator it came from (nothing to do when capacity is 0) and
// leaves `buffer` empty with no storage.
void node_name_buffer_release(NodeNameBuffer&& buffer) noexcept;

}  // namespace vorn::base
