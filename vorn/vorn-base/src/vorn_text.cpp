#include "vorn-base/vorn_text.hpp"

#include <cstring>

#include <vorn-alloc/global_alloc.hpp>

#include "vorn-base/fatal.hpp"

namespace vorn::base {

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
  text.data = nullptr;
  text.len = 0;
}

}  // namespace vorn::base
