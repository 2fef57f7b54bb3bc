#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn-error-set/address.hpp"

namespace vorn::error_set {

// An immutable byte buffer shared by reference count, for the byte fields of outgoing wire
// messages. Copies share the block; the last one frees it. The count is atomic, so copies may
// be released on any thread. Turning it into a vector always copies: the buffer never claims
// to be the only owner.
class SharedBytes {
 public:
  SharedBytes() = default;
  // One block holding the count and a copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  SharedBytes(const SharedBytes& other) noexcept;
  SharedBytes(SharedBytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedBytes& operator=(SharedBytes other) noexcept;
  ~SharedBytes();

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }
  std::vector<std::uint8_t> to_vector() const;
  // Number of buffers sharing the block (0 for an empty buffer). For tests and diagnostics.
  std::size_t use_count() const;

 private:
  struct Block;
  Block* block_ = nullptr;
};

// The 48 bytes of an address (hash then context), as a shared buffer.
SharedBytes bytes_from_address(const Address& address);
// The 16 bytes of a context (a repository or branch identifier), as a shared buffer.
SharedBytes bytes_from_context(const Context& context);
// The 32 bytes of a hash (or revision signature), as a shared buffer for a wire bytes field.
// Fails only by running out of memory, which ends the process.
SharedBytes bytes_from_hash(const Hash& hash);

}  // namespace vorn::error_set
