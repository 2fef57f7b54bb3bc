#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/transport_error.hpp"
#include "vorn-transport/wire_reader.hpp"

namespace vorn::transport::grpc_fields {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string bytes_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A fixed-size value from a received bytes field: empty means zero, a longer field keeps its
// first N bytes. A field that holds some bytes but fewer than N was cut short on the way and
// is refused: reading it as zero would turn a damaged reply into a valid-looking one.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, DecodeError> fixed_field(std::string_view field,
                                                                    std::string_view message,
                                                                    std::string_view name) {
  std::array<std::uint8_t, N> out{};
  if (!field.empty() && field.size() < N)
    return std::unexpected(DecodeError{
        "field holds " + std::to_string(field.size()) + " bytes, expected " + std::to_string(N),
        {{message, name}}});
  if (field.size() >= N) {
    if constexpr (N == 32)
      out = vorn::error_set::hash_from_bytes_opt(as_bytes(field)).bytes;
    else if constexpr (N == 16)
      out = vorn::error_set::context_from_bytes_opt(as_bytes(field)).bytes;
    else
      std::memcpy(out.data(), field.data(), N);
  }
  return out;
}

inline std::expected<vorn::error_set::Hash, DecodeError> hash_field(std::string_view field,
                                                                    std::string_view message,
                                                                    std::string_view name) {
  auto b = fixed_field<32>(field, message, name);
  if (!b) return std::unexpected(b.error());
  return vorn::error_set::Hash{*b};
}

inline std::string hex16(const std::array<std::uint8_t, 16>& id) {
  return vorn::error_set::context_to_text(vorn::error_set::Context{id});
}
inline std::string hex32(const vorn::error_set::Hash& h) {
  return vorn::error_set::hash_to_text(h);
}

// Request texts must be UTF-8 to go out as protobuf strings; others fail unsent.
inline std::expected<void, TransportError> utf8_args(
    std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!is_utf8(t))
      return std::unexpected(transport_error_internal("request text is not valid UTF-8"));
  return {};
}

}  // namespace vorn::transport::grpc_fields
