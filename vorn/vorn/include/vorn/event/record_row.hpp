#pragma once

// The field tables that drive the event record codec: one row per record (its name and its
// fields in declaration order), one entry per field (key, value kind, required or default,
// where the member lives). The decoder and the encoder read nothing else, so a record is
// added by writing its row. field<&R::member, Kind::X>(...) refuses at compile time a kind
// that does not fit the member's type.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

#include "vorn-base/vorn_array.hpp"
#include "vorn-base/vorn_event_records.hpp"
#include "vorn-base/vorn_metadata_entry.hpp"
#include "vorn-base/vorn_text.hpp"

namespace vorn::event {

// How a field's value is written on the wire.
enum class Kind : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  Usize,  // accepts what U64 accepts; its failures name "usize"
  I32,
  I64,
  Bool,
  Text,        // string; held NUL-terminated
  Hash,        // 64 hex digits
  Id,          // 32 hex digits
  Address,     // 64 hex digits, optionally "-" and 32 more
  ParentPair,  // array of exactly two hashes
  Bytes16,     // array of exactly 16 integers 0..255
  TextList,
  ByteList,    // array of integers 0..255
  RecordList,  // array of nested records
  Record,      // nested record, either shape
  ValueSet,    // a name of the set, held as its position
  Tagged,      // typed metadata value in the tagged envelope
  ByteView,    // a borrowed view: never decodable
};

// A set of names held as the position of the name (log levels, file actions, ...).
struct ValueSet {
  std::span<const std::string_view> names;
};

struct RecordRow;

struct FieldRow {
  std::string_view key;
  Kind kind;
  bool required;
  void* (*at)(void* record);
  const RecordRow* (*nested)();  // Record and RecordList
  const ValueSet* values;        // ValueSet
  // RecordList: builds the VornArray from `count` records laid end to end (moved in, not
  // copied), and gives the elements of one.
  void (*list_from)(void* list, const void* records, std::uint64_t count);
  std::span<std::byte> (*list_elements)(void* list);
};

struct RecordRow {
  std::string_view name;  // "VornErrorDetail": expecting text "struct VornErrorDetail"
  std::span<const FieldRow> fields;
  std::size_t size;
  std::size_t align;
  void (*init)(void* record);  // value-initializes a record in raw storage
};

// The row of record type T; each row is defined where its family's rows are.
template <class T>
struct RowFor;

template <class T>
concept HasRow = requires {
  { RowFor<T>::get() } -> std::same_as<const RecordRow&>;
};

namespace detail {

template <class T>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
struct IsArray : std::false_type {};
template <class T>
struct IsArray<base::VornArray<T>> : std::true_type {
  using element = T;
};

template <Kind K, class T>
constexpr bool kind_fits() {
  using namespace vorn::base;
  if constexpr (K == Kind::U8) return std::is_same_v<T, std::uint8_t>;
  if constexpr (K == Kind::U16) return std::is_same_v<T, std::uint16_t>;
  if constexpr (K == Kind::U32 || K == Kind::ValueSet) return std::is_same_v<T, std::uint32_t>;
  if constexpr (K == Kind::U64 || K == Kind::Usize) return std::is_same_v<T, std::uint64_t>;
  if constexpr (K == Kind::I32) return std::is_same_v<T, std::int32_t>;
  if constexpr (K == Kind::I64) return std::is_same_v<T, std::int64_t>;
  if constexpr (K == Kind::Bool) return std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>;
  if constexpr (K == Kind::Text) return std::is_same_v<T, VornText>;
  if constexpr (K == Kind::Hash) return std::is_same_v<T, VornHash32>;
  if constexpr (K == Kind::Id) return std::is_same_v<T, VornId16>;
  if constexpr (K == Kind::Address) return std::is_same_v<T, VornAddress48>;
  if constexpr (K == Kind::Bytes16) return std::is_same_v<T, std::array<std::uint8_t, 16>>;
  if constexpr (K == Kind::ParentPair) return std::is_same_v<T, std::array<VornHash32, 2>>;
  if constexpr (K == Kind::TextList) return std::is_same_v<T, VornArray<VornText>>;
  if constexpr (K == Kind::ByteList) return std::is_same_v<T, VornArray<std::uint8_t>>;
  if constexpr (K == Kind::Tagged) return std::is_same_v<T, VornMetadataValue>;
  if constexpr (K == Kind::ByteView) return std::is_same_v<T, VornBytes>;
  if constexpr (K == Kind::RecordList) {
    if constexpr (IsArray<T>::value) return HasRow<typename IsArray<T>::element>;
    return false;
  }
  if constexpr (K == Kind::Record) return HasRow<T>;
  return false;
}

template <class T>
const RecordRow* row_of() {
  return &RowFor<T>::get();
}

}  // namespace detail

enum class Need : bool { Default = false, Required = true };

// One field of record R held in `Member`, written under `key` as kind K.
template <auto Member, Kind K>
constexpr FieldRow field(std::string_view key, Need need = Need::Required,
                         const ValueSet* values = nullptr) {
  using M = detail::MemberOf<decltype(Member)>;
  using R = typename M::record;
  using T = typename M::type;
  static_assert(detail::kind_fits<K, T>(), "the kind does not fit the member's type");
  FieldRow row{key,
               K,
               need == Need::Required,
               [](void* record) -> void* { return &(static_cast<R*>(record)->*Member); },
               nullptr,
               values,
               nullptr,
               nullptr};
  if constexpr (K == Kind::Record) row.nested = &detail::row_of<T>;
  if constexpr (K == Kind::RecordList) {
    using E = typename detail::IsArray<T>::element;
    row.nested = &detail::row_of<E>;
    row.list_from = [](void* list, const void* records, std::uint64_t count) {
      auto array = base::VornArray<E>::create(count);
      if (count > 0) std::memcpy(static_cast<void*>(array.data), records, count * sizeof(E));
      *static_cast<base::VornArray<E>*>(list) = array;
    };
    row.list_elements = [](void* list) -> std::span<std::byte> {
      auto* array = static_cast<base::VornArray<E>*>(list);
      if (array->data == nullptr) return {};
      return {reinterpret_cast<std::byte*>(array->data), array->count * sizeof(E)};
    };
  }
  return row;
}

// The row of record T with `fields` in declaration order.
template <class T>
constexpr RecordRow record_row(std::string_view name, std::span<const FieldRow> fields) {
  static_assert(std::is_trivially_copyable_v<T>, "records are plain interface structs");
  return RecordRow{name, fields, sizeof(T), alignof(T), [](void* record) { new (record) T{}; }};
}

}  // namespace vorn::event
