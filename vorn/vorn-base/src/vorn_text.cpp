/*
 * Copies text and bytes into blocks from the global allocator and gives them back. Release
 * computes the block size from the length field again, so that field must stay unchanged in
 * between. A failed allocation is fatal.
 */
#include "vorn-base/vorn_text.hpp"

#include <cstring>

#include <vorn-alloc/global_alloc.hpp>

#include "vorn-base/fatal.hpp"

namespace vorn::base {

// The terminator is not counted in the length; empty text still owns a block of one byte.
VornText vorn_text_from(std::string_view text) {
  void* block = vorn::alloc::global_alloc(1, text.size() + 1);
  if (block == nullptr) fatal_error("unable to alloc for VornText");
  char* bytes = static_cast<char*>(block);
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  return {bytes, text.size()};
}

void vorn_text_release(VornText& text) noexcept {
  if (text.data != nullptr) vorn::alloc::global_dealloc(text.data, 1, text.len + 1);
  // Resetting makes a second release of the same object do nothing.
  text.data = nullptr;
  text.len = 0;
}

VornBytes vorn_bytes_from(const std::uint8_t* bytes, std::uint64_t len) {
  // Empty input owns no block, so release has nothing to return for it.
  if (len == 0) return {};
  void* block = vorn::alloc::global_alloc(1, len);
  if (block == nullptr) fatal_error("unable to alloc for VornBytes");
  std::memcpy(block, bytes, len);
  return {static_cast<std::uint8_t*>(block), len};
}

void vorn_bytes_release(VornBytes& bytes) noexcept {
  if (bytes.data != nullptr && bytes.len > 0) vorn::alloc::global_dealloc(bytes.data, 1, bytes.len);
  bytes.data = nullptr;
  bytes.len = 0;
}

}  // namespace vorn::base
