#pragma once

// The record-mapping layer over the TOML parser: typed field reads whose failures name the
// field and the place in the text, in the wording every configuration file shares.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace facilities::toml::fields {

template <class T>
using Read = std::expected<T, std::string>;

// " at line L column C" for a node that knows its place, else empty.
std::string where(const ::toml::node& node);
// How a value is named in a type error: "integer `5`", "string \"x\"", "a table", ...
std::string found(const ::toml::node& node);
// "invalid type: {found}, expected {expected}" with the place.
std::string invalid_type(const ::toml::node& node, std::string_view expected);
std::string duplicate_field(std::string_view name, const ::toml::node& node);
std::string missing_field(std::string_view name);

Read<std::string> as_string(const ::toml::node& node);
Read<bool> as_bool(const ::toml::node& node);
// A TOML integer from 0 to the largest signed 64-bit value.
Read<std::uint64_t> as_u64(const ::toml::node& node);
// Hexadecimal digits of either case that decode to exactly out.size() bytes.
Read<void> as_hex(const ::toml::node& node, std::span<std::uint8_t> out);

// The entries of a table in the order the text holds them (the parser's own table sorts
// them by key).
std::vector<std::pair<std::string_view, const ::toml::node*>> in_text_order(const ::toml::table& t);

// Parses a whole document. The error is the parser's description with its place.
Read<::toml::table> parse_document(std::string_view text);

// Keeps the first failure of a chain of reads.
#define QM_TOML_TRY(expr)                                   \
  do {                                                      \
    if (auto qm_toml_r = (expr); !qm_toml_r.has_value()) {  \
      return std::unexpected(std::move(qm_toml_r.error())); \
    }                                                       \
  } while (0)

}  // namespace facilities::toml::fields
