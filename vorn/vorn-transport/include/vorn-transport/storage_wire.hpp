#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-storage/storage_endpoint.hpp"
#include "vorn-transport/wire_reader.hpp"

// The messages of the storage service in the protobuf binary format, written and read by hand
// (requests field by field in number order, zero scalars and empty bytes left out; responses
// read with unknown fields skipped), and the checks a received fragment header must pass.
namespace vorn::transport::storage_wire {

using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::Hash;

// The largest payload of any fragment and the largest content of one that is not fragmented.
inline constexpr std::uint64_t kFragmentSizeThreshold = 262144;

void put_varint(std::string& out, std::uint64_t value);
void put_key(std::string& out, std::uint32_t field, WireType type);
// A length-delimited field, written also when empty (a present optional or message field).
void put_len_field(std::string& out, std::uint32_t field, std::string_view bytes);
void put_len_field(std::string& out, std::uint32_t field, std::span<const std::uint8_t> bytes);
// A varint field, left out when 0.
void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t value);

// The wire Address at the top level: 0x0A 0x20, the hash, 0x12 0x10, the context (52 bytes).
void encode_address(std::string& out, const Address& address);
// The wire Address as field `field` of another message (key, 0x34, the 52 bytes).
void encode_address_field(std::string& out, std::uint32_t field, const Address& address);
// The wire Fragment as field `field` (written whenever present, zero fields left out).
void encode_fragment_field(std::string& out, std::uint32_t field, const Fragment& fragment);
// One length-prefixed gRPC message: flag byte 0, the length big-endian, the bytes.
std::string frame_message(std::string_view message);

// The in-memory address of a received wire Address: the first 32 hash and 16 context bytes,
// zero bytes for a field shorter than that. Never fails.
Address address_from_wire(std::string_view hash, std::string_view context);

// The reason text of the first check a received fragment header fails, or none.
std::optional<std::string_view> check_response_fragment(const Fragment& fragment);

struct WireItemStatus {
  std::int32_t code = 0;
  std::string message;
};

// A decoded GetResponse; `address` holds the raw fields until converted.
struct WireGetResponse {
  bool has_address = false;
  std::string hash, context;
  std::optional<Fragment> fragment;
  std::string payload;
  std::optional<WireItemStatus> status;
};

std::expected<Fragment, DecodeError> decode_fragment(std::string_view bytes,
                                                     Fragment into = Fragment{});
std::expected<WireItemStatus, DecodeError> decode_item_status(std::string_view bytes,
                                                              WireItemStatus into = {});
std::expected<WireGetResponse, DecodeError> decode_get_response(std::string_view bytes);

// The unary requests.
std::string encode_verify_request(const Address& address, bool heal);
std::string encode_query_request(std::span<const Address> addresses);
std::string encode_mutable_load_request(const Hash& key, std::uint32_t key_type);
std::string encode_mutable_store_request(const Hash& key, const Hash& value,
                                         std::uint32_t key_type);
std::string encode_mutable_cas_request(const Hash& key, const Hash& expected, const Hash& value,
                                       std::uint32_t key_type);

// The unary responses.
std::expected<vorn::storage::VerifyOutcome, DecodeError> decode_verify_response(
    std::string_view bytes);
// One byte per result, its low 8 bits; packed runs and single elements may be mixed.
std::expected<std::vector<std::uint8_t>, DecodeError> decode_query_response(std::string_view bytes);
// The bytes field 1 of a MutableLoadResponse ("value") or MutableCompareAndSwapResponse
// ("current_value"); absent reads as empty.
std::expected<std::string, DecodeError> decode_value_response(std::string_view bytes,
                                                              std::string_view message,
                                                              std::string_view field);

// A mutable value from its received bytes: empty reads as 32 zero bytes, 32 bytes or more as
// the first 32. 1 to 31 bytes are refused: a short answer must not read as the zero value (a
// create-if-absent swap would take it for success).
std::expected<Hash, std::string> mutable_value_from_wire(std::string_view value);

}  // namespace vorn::transport::storage_wire
