/*
 * Implements an immutable byte buffer shared by reference count, and builds such buffers from
 * addresses, contexts and hashes. Copies share one block, and the last owner to go frees it.
 */
#include "vorn-error-set/shared_bytes.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace vorn::error_set {

// Header of a single allocation; the bytes start right after it, so data() is valid only for
// blocks allocated with room for them.
struct SharedBytes::Block {
  std::atomic<std::size_t> refs;
  std::size_t size;
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  void* raw = ::operator new(sizeof(Block) + bytes.size());
  auto* block = new (raw) Block{{1}, bytes.size()};
  if (!bytes.empty()) std::memcpy(block->data(), bytes.data(), bytes.size());
  SharedBytes out;
  out.block_ = block;
  return out;
}

SharedBytes::SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

// The parameter is already a copy, so the swap hands the old block to its destructor, and
// self-assignment is harmless.
SharedBytes& SharedBytes::operator=(SharedBytes other) noexcept {
  std::swap(block_, other.block_);
  return *this;
}

SharedBytes::~SharedBytes() {
  // The previous count of 1 marks the last owner. Acquire-release ordering makes other owners'
  // earlier accesses happen before the free.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

std::span<const std::uint8_t> SharedBytes::bytes() const {
  if (!block_) return {};
  return {block_->data(), block_->size};
}

std::vector<std::uint8_t> SharedBytes::to_vector() const {
  auto b = bytes();
  return {b.begin(), b.end()};
}

std::size_t SharedBytes::use_count() const {
  return block_ ? block_->refs.load(std::memory_order_relaxed) : 0;
}

SharedBytes bytes_from_address(const Address& address) {
  // 32 hash bytes followed by 16 context bytes.
  std::uint8_t raw[48];
  std::memcpy(raw, address.hash.bytes.data(), 32);
  std::memcpy(raw + 32, address.context.bytes.data(), 16);
  return SharedBytes::copy_of(raw);
}

SharedBytes bytes_from_context(const Context& context) {
  return SharedBytes::copy_of(context.bytes);
}

SharedBytes bytes_from_hash(const Hash& hash) { return SharedBytes::copy_of(hash.bytes); }

}  // namespace vorn::error_set
