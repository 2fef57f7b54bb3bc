#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorn-error-set/shared_bytes.hpp"

namespace vorn::error_set {

// An immutable text shared by an atomic reference count (one heap block holding the count and
// the bytes). A default-constructed SharedText holds no text, which differs from an empty
// one. Copies share the block and may be released on any thread.
class SharedText {
 public:
  SharedText() = default;
  // Copies `text` into a new block (also for an empty text, which is still a text).
  static SharedText copy_of(std::string_view text) {
    SharedText out;
    out.bytes_ = SharedBytes::copy_of(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return out;
  }

  bool has_value() const { return bytes_.use_count() != 0; }
  explicit operator bool() const { return has_value(); }
  // The text; empty when there is none.
  std::string_view view() const {
    auto b = bytes_.bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // Number of holders of the block (0 when there is no text). For tests and diagnostics.
  std::size_t use_count() const { return bytes_.use_count(); }

 private:
  SharedBytes bytes_;
};

}  // namespace vorn::error_set
