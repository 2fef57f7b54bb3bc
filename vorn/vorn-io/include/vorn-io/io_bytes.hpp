#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace vorn::io {

// An immutable, shareable byte buffer as reads return it. Copies share the bytes. Reads
// allocate it once at its final size and hand it over without copying. A slice is a view of
// part of the bytes that keeps the whole allocation alive, so payloads can be cut into
// pieces (and pieces handed on) without copying. This is the byte type of fragment payloads
// throughout the storage code.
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

  // Takes over `storage`, of which the first `size` bytes are the buffer's contents.
  static IoBytes adopt(std::shared_ptr<std::uint8_t[]> storage, std::size_t size) {
    IoBytes b;
    b.buf_ = std::move(storage);
    b.size_ = b.buf_ ? size : 0;
    return b;
  }

  const std::uint8_t* data() const { return buf_.get() + offset_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

  // Bytes [offset, offset + length) of this buffer, sharing its storage. Both are clamped to
  // the buffer, so a slice never reaches outside it.
  IoBytes slice(std::size_t offset, std::size_t length) const {
    IoBytes b;
    if (offset > size_) offset = size_;
    if (length > size_ - offset) length = size_ - offset;
    if (length == 0) return b;
    b.buf_ = buf_;
    b.offset_ = offset_ + offset;
    b.size_ = length;
    return b;
  }

  // Buffers that share this one's storage, itself included (0 when empty).
  long use_count() const { return buf_.use_count(); }

  // The bytes to fill. REQUIRES: the buffer has not been shared with readers yet.
  std::uint8_t* writable_data() { return buf_.get() + offset_; }

  // Shortens the visible length (for reads that stopped early). REQUIRES: size <= size().
  void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }

 private:
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vorn::io
