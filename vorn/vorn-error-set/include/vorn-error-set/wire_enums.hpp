#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vorn::error_set {

// The small enumerations of the Vorn event records. Each is a one-byte tag whose value is its
// index on the wire; the names are the wire names (case-sensitive, matched whole).
enum class VornItemErrorCode : std::uint8_t {
  None,
  InvalidArguments,
  AddressNotFound,
  Internal,
  SlowDown
};
enum class VornChangeAction : std::uint8_t { Keep, Add, Delete, Move, Copy };
enum class VornLogLevel : std::uint8_t { None, Trace, Debug, Info, Warn, Error };
enum class VornBranchLocation : std::uint8_t { Local, Remote };
// The kind of a VornMetadataValue: its name travels under "tagName", the value under "data".
enum class VornMetadataValueKind : std::uint8_t {
  Address,
  Boolean,
  Binary,
  Context,
  Hash,
  Numeric,
  String
};
enum class VornNodeType : std::uint8_t { Directory, File, Link };
enum class VornStagedState : std::uint8_t { None, Added, Removed, Modified };

// The wire names of an enumeration, in index order.
template <class E>
struct WireNames;
template <>
struct WireNames<VornItemErrorCode> {
  static constexpr std::array<std::string_view, 5> names{"None", "InvalidArguments",
                                                         "AddressNotFound", "Internal", "SlowDown"};
};
template <>
struct WireNames<VornChangeAction> {
  static constexpr std::array<std::string_view, 5> names{"keep", "add", "delete", "move", "copy"};
};
template <>
struct WireNames<VornLogLevel> {
  static constexpr std::array<std::string_view, 6> names{"none", "trace", "debug",
                                                         "info", "warn",  "error"};
};
template <>
struct WireNames<VornBranchLocation> {
  static constexpr std::array<std::string_view, 2> names{"local", "remote"};
};
template <>
struct WireNames<VornMetadataValueKind> {
  static constexpr std::array<std::string_view, 7> names{"address", "boolean", "binary", "context",
                                                         "hash",    "numeric", "string"};
};
template <>
struct WireNames<VornNodeType> {
  static constexpr std::array<std::string_view, 3> names{"directory", "file", "link"};
};
template <>
struct WireNames<VornStagedState> {
  static constexpr std::array<std::string_view, 4> names{"none", "added", "removed", "modified"};
};

// Why a received value is not a variant of the enumeration. The message names the received
// value and what was expected, e.g. "unknown variant `Directory`, expected one of
// `directory`, `file`, `link`" or "invalid value: integer `5`, expected variant index
// 0 <= i < 5".
struct WireEnumError {
  enum class Reason : std::uint8_t { UnknownVariant, InvalidValue };
  Reason reason;
  std::string message;
};

namespace detail {
WireEnumError unknown_variant(std::string_view received, std::span<const std::string_view> names);
WireEnumError invalid_index(std::uint64_t index, std::size_t count);
std::string lossy_text(std::span<const std::uint8_t> bytes);
}  // namespace detail

template <class E>
constexpr std::string_view wire_name(E value) {
  return WireNames<E>::names[static_cast<std::size_t>(value)];
}

// The variant whose wire name is `name`.
template <class E>
std::expected<E, WireEnumError> enum_from_name(std::string_view name) {
  const auto& names = WireNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::unexpected(detail::unknown_variant(name, names));
}

// The same for a name received as a byte string; the error shows invalid UTF-8 replaced.
template <class E>
std::expected<E, WireEnumError> enum_from_bytes(std::span<const std::uint8_t> bytes) {
  std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto& names = WireNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::unexpected(detail::unknown_variant(detail::lossy_text(bytes), names));
}

// The variant at `index`; an index past the last is refused.
template <class E>
std::expected<E, WireEnumError> enum_from_index(std::uint64_t index) {
  if (index < WireNames<E>::names.size()) return static_cast<E>(index);
  return std::unexpected(detail::invalid_index(index, WireNames<E>::names.size()));
}

}  // namespace vorn::error_set
