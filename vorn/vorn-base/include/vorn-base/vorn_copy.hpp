#pragma once

#include <cstring>
#include <type_traits>

#include <vorn-base/vorn_array.hpp>
#include <vorn-base/vorn_text.hpp>

namespace vorn::base {

// Copies of the parts of an event record that own memory, keeping their interface forms, for
// whoever keeps an event past the call that emitted it.

// A new block with the same bytes and its NUL; the length, not a NUL inside, says where the
// text ends. An empty or absent text becomes a block holding only the NUL.
inline VornText vorn_text_copy(const VornText& text) { return vorn_text_from(text.view()); }

// Each text copied as above; the empty list stays {nullptr, 0}.
inline VornArray<VornText> vorn_text_list_copy(const VornArray<VornText>& list) {
  if (list.empty()) return {};
  auto copy = VornArray<VornText>::create(list.count);
  for (std::uint64_t i = 0; i < list.count; ++i) copy.data[i] = vorn_text_copy(list.data[i]);
  return copy;
}

// A list of fixed-size records (they own nothing) copied element for element; the empty list
// stays {nullptr, 0}.
template <class T>
requires std::is_base_of_v<VornOwnsNothing, VornElementRelease<T>> VornArray<T>
vorn_plain_list_copy(const VornArray<T>& list) {
  if (list.empty()) return {};
  auto copy = VornArray<T>::create(list.count);
  std::memcpy(static_cast<void*>(copy.data), list.data, list.count * sizeof(T));
  return copy;
}

}  // namespace vorn::base
