#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-error-set/error_source.hpp"
#include "vorn-error-set/kind.hpp"
#include "vorn-error-set/trace.hpp"

namespace vorn::error_set {

// An error value in its set-independent form: one kind with its payload, and the trace of
// the call sites it passed. Every error set's values are TracedErrors restricted to the
// set's kinds, so converting between sets never moves the payload: it only checks the
// receiving set's membership (and turns a kind it lacks into Internal).
//
// The value is one heap block, so a result that carries it stays pointer-sized. It has one
// owner and is moved, never copied; a moved-from value may only be destroyed or assigned.
// Not thread-safe; it may move to another thread with the result that carries it.
class TracedError {
 public:
  TracedError(TracedError&&) noexcept;
  TracedError& operator=(TracedError&&) noexcept;
  ~TracedError();

  Kind kind() const;
  // The kind's wire code (-1 for Internal).
  std::int32_t code() const { return kind_code(kind()); }
  const Trace& trace() const;
  // Appends one location under the trace bound (the oldest entry is dropped when full).
  void push_location(Location location);

  // The text field of a text kind; empty for other kinds.
  std::string_view text() const;
  // The shared source of an Internal; null for every other kind.
  const SharedSource& source() const;
  // The payload of kind K. REQUIRES: kind() == K::kind.
  template <KindType K>
  K payload() const;

  // The Display message: the kind's message (the trace is not part of it); for Internal the
  // newest context of the trace, ": " and the source's Display, or the source's Display alone
  // when no entry has a context.
  void display(std::string& out) const;
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }
  // Debug text. `as_set_value` wraps it as a set value ("Kind(Traced { .. })"); a bare
  // traced Internal prints as "Traced { .. }".
  void debug(std::string& out, bool alternate, bool as_set_value) const;
  // Debug text of the kind value alone (the `inner` of the trace).
  void debug_inner(std::string& out, bool alternate) const;

  // Constructors of one kind with a fresh trace whose single entry is `first`.
  template <KindType K>
  static TracedError make(K value, Location first);
  static TracedError make_internal(SharedSource source, Location first);

  // Keeps the value when `mask` holds its kind; otherwise makes it an Internal whose source
  // is the kind's value (with its Display, Debug and type identity) and whose trace is
  // unchanged. An Internal stays as it is, with the same source.
  void restrict_to(KindMask mask);

  // This value's trace (its locations and overflow mark, nothing copied) under the text kind
  // K holding `value`; the former kind, payload and source are dropped.
  template <KindType K>
  TracedError into_text_kind(K value) &&;

  // The heap block; opaque outside the implementation.
  struct Rep;

 private:
  explicit TracedError(std::unique_ptr<Rep> rep);

  static TracedError make_unit(Kind kind, Location first);
  static TracedError make_text(Kind kind, std::string text, Location first);
  static TracedError make_hierarchy(std::uint32_t node, std::uint32_t expected_parent,
                                    std::uint32_t actual_parent, Location first);
  static TracedError make_address(const Address& address, Location first);
  static TracedError make_hash(const Hash& hash, Location first);
  TracedError retext(Kind kind, std::string text) &&;
  std::array<std::uint32_t, 3> hierarchy() const;
  const Address& address() const;

  std::unique_ptr<Rep> rep_;
};

// The set-independent, type-erased form through which every set converts into every other.
using ErasedTraced = TracedError;

template <KindType K>
TracedError TracedError::make(K value, Location first) {
  constexpr PayloadShape shape = kind_info(K::kind).shape;
  if constexpr (shape == PayloadShape::None) {
    return make_unit(K::kind, std::move(first));
  } else if constexpr (shape == PayloadShape::Text) {
    return make_text(K::kind, std::move(value.text()), std::move(first));
  } else if constexpr (shape == PayloadShape::NodeHierarchy) {
    return make_hierarchy(value.node, value.expected_parent, value.actual_parent, std::move(first));
  } else if constexpr (shape == PayloadShape::Address) {
    return make_address(value.address, std::move(first));
  } else {
    return make_hash(value.hash, std::move(first));
  }
}

template <KindType K>
TracedError TracedError::into_text_kind(K value) && {
  static_assert(kind_info(K::kind).shape == PayloadShape::Text, "a kind with one text field");
  return std::move(*this).retext(K::kind, std::move(value.text()));
}

template <KindType K>
K TracedError::payload() const {
  constexpr PayloadShape shape = kind_info(K::kind).shape;
  K out{};
  if constexpr (shape == PayloadShape::Text) {
    out.text() = std::string(text());
  } else if constexpr (shape == PayloadShape::NodeHierarchy) {
    auto h = hierarchy();
    out.node = h[0];
    out.expected_parent = h[1];
    out.actual_parent = h[2];
  } else if constexpr (shape == PayloadShape::Address) {
    out.address = address();
  } else if constexpr (shape == PayloadShape::Hash) {
    out.hash = address().hash;
  }
  return out;
}

}  // namespace vorn::error_set
