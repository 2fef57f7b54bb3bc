#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <vorn-alloc/global_alloc.hpp>
#include <vorn-base/fatal.hpp>

namespace vorn::base {

// Page capacities (elements per page) of the local stores' bucket data.
inline constexpr std::size_t kImmutableIndexPage = 256;       // 4-byte sorted index
inline constexpr std::size_t kImmutableEntryPage = 32;        // 96-byte entries
inline constexpr std::size_t kImmutableLegacyEntryPage = 32;  // 88-byte entries, older buckets
inline constexpr std::size_t kMutableIndexPage = 32;          // 4-byte sorted index
inline constexpr std::size_t kMutableEntryPage = 8;           // 80-byte entries

// The text of the I/O unexpected-end-of-file error that callers report when fill_from_bytes
// finds the byte slice short.
inline constexpr const char* kGrowVecShortFill = "failed to fill whole buffer";

// A paged vector of plain records: elements lie in pages of kPage elements, each page its own
// block from the global allocator that never moves, so references to elements stay valid
// while the vector grows. Element i lies in page i / kPage at slot i % kPage. A position
// outside the vector ends the process. Page allocation failure ends the process with "Unable
// to allocate memory for heap boxed item". Move-only; one thread at a time.
template <class T, std::size_t kPage>
class GrowVec {
  static_assert(std::is_trivially_copyable_v<T>, "pages hold plain records");
  static_assert(kPage > 0);

 public:
  static constexpr std::size_t kPageCapacity = kPage;

  GrowVec() = default;
  GrowVec(GrowVec&& other) noexcept
      : pages_(std::move(other.pages_)), size_(std::exchange(other.size_, 0)) {
    other.pages_.clear();
  }
  GrowVec& operator=(GrowVec&& other) noexcept {
    if (this != &other) {
      free_pages();
      pages_ = std::move(other.pages_);
      other.pages_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  GrowVec(const GrowVec&) = delete;
  GrowVec& operator=(const GrowVec&) = delete;
  ~GrowVec() { free_pages(); }

  // An empty vector with ceil(n / kPage) pages allocated up front.
  static GrowVec with_capacity(std::size_t n) {
    GrowVec v;
    v.reserve(n);
    return v;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Pages in use (the last may be partly filled).
  std::size_t page_count() const { return (size_ + kPage - 1) / kPage; }
  // Pages allocated, used or not.
  std::size_t allocated_pages() const { return pages_.size(); }

  // Ensures room for `n` elements in total without further allocation.
  void reserve(std::size_t n) {
    const std::size_t want = (n + kPage - 1) / kPage;
    pages_.reserve(want);
    while (pages_.size() < want) pages_.push_back(new_page());
  }

  // Appends one element, starting a new page when the last is full.
  void push_back(const T& value) {
    if (size_ == pages_.size() * kPage) pages_.push_back(new_page());
    pages_[size_ / kPage][size_ % kPage] = value;
    ++size_;
  }

  // Inserts `value` at `pos` (0..size), shifting later elements one place; each page's last
  // element moves into the first slot of the next page.
  void insert(std::size_t pos, const T& value) {
    if (pos > size_) out_of_range(pos);
    if (size_ == pages_.size() * kPage) pages_.push_back(new_page());
    const std::size_t first_page = pos / kPage;
    const std::size_t last_page = size_ / kPage;  // page that receives the new last slot
    for (std::size_t p = last_page; p > first_page; --p) {
      T* page = pages_[p];
      // A full page's last element already went to the next page.
      const std::size_t keep = (p == last_page) ? size_ % kPage : kPage - 1;
      std::memmove(page + 1, page, keep * sizeof(T));
      page[0] = pages_[p - 1][kPage - 1];
    }
    T* page = pages_[first_page];
    const std::size_t slot = pos % kPage;
    const std::size_t fill = (first_page == last_page) ? size_ % kPage : kPage - 1;
    if (fill > slot) std::memmove(page + slot + 1, page + slot, (fill - slot) * sizeof(T));
    page[slot] = value;
    ++size_;
  }

  // Appends `n` elements copied from `bytes` (n * sizeof(T) bytes, element layout), whole
  // pages at a time. Returns false and appends nothing when `bytes` is shorter than that;
  // callers report it as the unexpected-end-of-file error kGrowVecShortFill.
  bool fill_from_bytes(std::size_t n, std::span<const std::uint8_t> bytes) {
    if (n > bytes.size() / sizeof(T)) return false;
    reserve(size_ + n);
    const std::uint8_t* src = bytes.data();
    while (n > 0) {
      const std::size_t slot = size_ % kPage;
      const std::size_t take = std::min(n, kPage - slot);
      std::memcpy(pages_[size_ / kPage] + slot, src, take * sizeof(T));
      src += take * sizeof(T);
      size_ += take;
      n -= take;
    }
    return true;
  }

  // Grows to `n` elements, the new ones zero-filled, or cuts the vector down to `n`
  // (pages stay allocated).
  void resize(std::size_t n) {
    reserve(n);
    for (std::size_t i = size_; i < n;) {
      const std::size_t slot = i % kPage;
      const std::size_t take = std::min(n - i, kPage - slot);
      std::memset(static_cast<void*>(pages_[i / kPage] + slot), 0, take * sizeof(T));
      i += take;
    }
    size_ = n;
  }

  // Drops the last element (its page stays allocated for the next append).
  void pop_back() {
    if (size_ == 0) out_of_range(0);
    --size_;
  }

  // Empties the vector and gives its pages back.
  void clear() noexcept { free_pages(); }

  T& operator[](std::size_t i) {
    if (i >= size_) out_of_range(i);
    return pages_[i / kPage][i % kPage];
  }
  const T& operator[](std::size_t i) const {
    if (i >= size_) out_of_range(i);
    return pages_[i / kPage][i % kPage];
  }

  // The used part of page `p` (p < page_count()).
  std::span<const T> page(std::size_t p) const {
    if (p >= page_count()) out_of_range(p * kPage);
    const std::size_t fill = (p + 1 == page_count() && size_ % kPage != 0) ? size_ % kPage : kPage;
    return {pages_[p], fill};
  }

  // The used part of page `p` as bytes to fill, e.g. by a read straight into the pages.
  std::span<std::uint8_t> page_bytes(std::size_t p) {
    const auto used = std::as_const(*this).page(p);
    return {reinterpret_cast<std::uint8_t*>(pages_[p]), used.size_bytes()};
  }

  // Calls fn(std::span<const T>) for each used page in order.
  template <class Fn>
  void for_each_page(Fn&& fn) const {
    for (std::size_t p = 0; p < page_count(); ++p) fn(page(p));
  }

  // Element order, one page after another.
  template <bool kConst>
  class Iter {
    using Vec = std::conditional_t<kConst, const GrowVec, GrowVec>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<kConst, const T*, T*>;
    using reference = std::conditional_t<kConst, const T&, T&>;

    Iter() = default;
    Iter(Vec* v, std::size_t i) : v_(v), i_(i) {}
    reference operator*() const { return v_->pages_[i_ / kPage][i_ % kPage]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Vec* v_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  friend bool operator==(const GrowVec& a, const GrowVec& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

  // A contiguous copy of all elements.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each_page([&](std::span<const T> pg) { out.insert(out.end(), pg.begin(), pg.end()); });
    return out;
  }

 private:
  static constexpr std::size_t kPageBytes = kPage * sizeof(T);

  static T* new_page() {
    void* block = vorn::alloc::global_alloc(alignof(T), kPageBytes);
    if (block == nullptr) fatal_error("Unable to allocate memory for heap boxed item");
    return static_cast<T*>(block);
  }

  [[noreturn]] void out_of_range(std::size_t i) const {
    fatal_error("GrowVec index " + std::to_string(i) + " out of range for length " +
                std::to_string(size_));
  }

  void free_pages() noexcept {
    for (T* p : pages_) vorn::alloc::global_dealloc(p, alignof(T), kPageBytes);
    pages_.clear();
    size_ = 0;
  }

  std::vector<T*> pages_;
  std::size_t size_ = 0;
};

}  // namespace vorn::base
