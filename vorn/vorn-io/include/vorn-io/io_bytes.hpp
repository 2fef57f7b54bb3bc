#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace vorn::io {

// An immutable, shareable byte buffer as reads return it. Copies share the bytes. Reads
// allocate it once at its final size and hand it over without copying.
// Thread-safe for concurrent readers.
class IoBytes {
 public:
  IoBytes() = default;

  // An uninitialised buffer of `size` bytes for a read to fill through writable_data().
  static IoBytes uninitialized(std::size_t size) {
    IoBytes b;
    b.size_ = size;
    if (size > 0) b.buf_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    return b;
  }

  static IoBytes copy_of(std::span<const std::uint8_t> bytes) {
    IoBytes b = uninitialized(bytes.size());
    if (!bytes.empty()) std::memcpy(b.buf_.get(), bytes.data(), bytes.size());
    return b;
  }

  static IoBytes copy_of(std::string_view text) {
    return copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()));
  }

  const std::uint8_t* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {buf_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(buf_.get()), size_}; }

  // The bytes to fill. REQUIRES: the buffer has not been shared with readers yet.
  std::uint8_t* writable_data() { return buf_.get(); }

  // Shortens the visible length (for reads that stopped early). REQUIRES: size <= size().
  void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }

 private:
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
};

}  // namespace vorn::io
