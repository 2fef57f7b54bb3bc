#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <vorn-alloc/global_alloc.hpp>
#include <vorn-base/fatal.hpp>
#include <vorn-base/vorn_text.hpp>

namespace vorn::base {

// What one element of a VornArray<T> owns and how to free it: `static void release(T&)
// noexcept` frees what the element owns and zeroes those fields. There is no default: an
// element type without a release of its own cannot be put in a VornArray (a compile error),
// so a record that holds a text can never be released as if it owned nothing. Records that
// own nothing say so by deriving their release from VornOwnsNothing.
template <class T>
struct VornElementRelease;

struct VornOwnsNothing {
  template <class T>
  static void release(T&) noexcept {}
};

// Numbers, enumerations and fixed arrays of them own nothing.
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
struct VornElementRelease<T> : VornOwnsNothing {
};

template <class T, std::size_t N>
requires std::is_arithmetic_v<T>
struct VornElementRelease<std::array<T, N>> : VornOwnsNothing {
};

template <class T>
concept VornElement = requires(T& element) {
  { VornElementRelease<T>::release(element) }
  noexcept;
};

template <>
struct VornElementRelease<VornText> {
  static void release(VornText& text) noexcept { vorn_text_release(text); }
};

template <>
struct VornElementRelease<VornBytes> {
  static void release(VornBytes& bytes) noexcept { vorn_bytes_release(bytes); }
};

// An entry of interface lists converted from entry vectors (trace locations among them):
// a name text, two 32-bit values and an optional second text (absent = {nullptr, 0}).
struct VornEntry {
  VornText name;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  VornText message;
};
static_assert(sizeof(VornEntry) == 40 && alignof(VornEntry) == 8);

template <>
struct VornElementRelease<VornEntry> {
  static void release(VornEntry& entry) noexcept {
    vorn_text_release(entry.name);
    vorn_text_release(entry.message);
  }
};

// The list type of the library's interface records: a pointer to `count` contiguous
// elements and the count, no capacity. The block holds exactly count * sizeof(T) bytes with
// alignof(T), from the global allocator, so any side may release it. {nullptr, 0} is the
// empty array and owns nothing; create(0) returns it. The holder owns the array and must
// call drop() (or release it by its element release); the struct itself frees nothing on
// destruction so that it can sit in plain interface records.
template <class T>
struct VornArray {
  static_assert(std::is_trivially_copyable_v<T>, "interface elements are plain records");
  static_assert(VornElement<T>,
                "a VornArray element type needs a VornElementRelease (VornOwnsNothing when it "
                "owns nothing)");

  T* data = nullptr;
  std::uint64_t count = 0;

  // The largest count whose block stays within 2^63 - 1 bytes.
  static constexpr std::uint64_t kMaxCount = ((std::uint64_t{1} << 63) - 1) / sizeof(T);

  // An array of `count` value-initialized elements for the caller to fill. Ends the process
  // with "layout overflow in VornArray<T>::new" when the block would exceed 2^63 - 1 bytes,
  // and with "unable to alloc for VornArray<T>::new" when the allocator is exhausted.
  static VornArray create(std::uint64_t count) {
    if (count > kMaxCount) fatal_error("layout overflow in VornArray<T>::new");
    if (count == 0) return {};
    void* block = vorn::alloc::global_alloc(alignof(T), count * sizeof(T));
    if (block == nullptr) fatal_error("unable to alloc for VornArray<T>::new");
    T* elements = static_cast<T*>(block);
    for (std::uint64_t i = 0; i < count; ++i) new (elements + i) T{};
    return {elements, count};
  }

  // Releases what each element owns (first to last), then the block, and leaves the array
  // {nullptr, 0}, so a second drop does nothing. An array with a null pointer or a count of
  // 0 frees nothing and keeps its fields. A count beyond kMaxCount cannot belong to a valid
  // array and ends the process with "layout overflow in VornArray<T>::drop" before any
  // element is released.
  void drop() noexcept {
    if (data == nullptr || count == 0) return;
    // Checked before any element is touched: a count this large cannot describe a real block.
    if (count > kMaxCount) fatal_error("layout overflow in VornArray<T>::drop");
    for (std::uint64_t i = 0; i < count; ++i) VornElementRelease<T>::release(data[i]);
    vorn::alloc::global_dealloc(data, alignof(T), count * sizeof(T));
    data = nullptr;
    count = 0;
  }

  std::span<T> span() const noexcept {
    return data == nullptr ? std::span<T>{} : std::span<T>{data, count};
  }
  bool empty() const noexcept { return data == nullptr || count == 0; }
};

// Builds an array of exactly the vector's length and moves the elements in; what the
// elements own moves with them. The vector is left empty with its buffer freed.
template <class T>
VornArray<T> vorn_array_from_vec(std::vector<T>&& elements) {
  VornArray<T> array = VornArray<T>::create(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) array.data[i] = elements[i];
  std::vector<T>().swap(elements);
  return array;
}

}  // namespace vorn::base
