#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-io/io_bytes.hpp"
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

// The streamed operations; the name begins their log texts.
enum class StreamKind : std::uint8_t { Get, GetMetadata, Put, Copy, GetResolved, PutResolved };
std::string_view stream_kind_name(StreamKind kind);
// The message a stream of this kind receives ("GetResponse", "PutResponse", ...).
std::string_view stream_response_name(StreamKind kind);

// A decoded response of any streamed operation (the fields its message has; the others stay
// empty). `hash` and `context` hold the raw address fields until converted; `payload` views
// the decoded bytes, which must outlive it.
struct WireStreamResponse {
  bool has_address = false;
  std::string hash, context;
  std::string source_repository_id;
  std::uint64_t request_id = 0;
  std::optional<Fragment> fragment;
  std::string_view payload;
  std::string resolved;
  std::optional<WireItemStatus> status;
};
using WireGetResponse = WireStreamResponse;

// A streamed request: `head` then the bytes of `tail` (a payload travels without a copy).
struct EncodedRequest {
  std::string head;
  vorn::io::IoBytes tail;
  std::size_t size() const { return head.size() + tail.size(); }
  std::string joined() const { return head + std::string(tail.view()); }
};

// Get and GetMetadata: the bare wire Address.
EncodedRequest encode_get_request(const Address& address);
// Put: address, fragment (also when all zero) and the payload (also when empty).
EncodedRequest encode_put_request(const Address& address, const Fragment& fragment,
                                  const vorn::io::IoBytes& payload);
// Copy: the source repository, the source address and the target context (90 bytes).
EncodedRequest encode_copy_request(const vorn::storage::Partition& source_repository,
                                   const Address& source,
                                   const vorn::storage::Context& target_context);
// GetResolved: the request id, the key as an Address, the key type unless 0.
EncodedRequest encode_get_resolved_request(std::uint64_t request_id, const Hash& key,
                                           const vorn::storage::Context& context,
                                           std::uint32_t key_type);
// PutResolved: the request id, the key, the address, the fragment (always) and the payload
// (only when not empty).
EncodedRequest encode_put_resolved_request(std::uint64_t request_id, const Hash& key,
                                           const Address& address, const Fragment& fragment,
                                           const vorn::io::IoBytes& payload);

std::expected<Fragment, DecodeError> decode_fragment(std::string_view bytes,
                                                     Fragment into = Fragment{});
std::expected<WireItemStatus, DecodeError> decode_item_status(std::string_view bytes,
                                                              WireItemStatus into = {});
std::expected<WireGetResponse, DecodeError> decode_get_response(std::string_view bytes);
// The response of `kind` (GetMetadata answers with a GetResponse too).
std::expected<WireStreamResponse, DecodeError> decode_stream_response(StreamKind kind,
                                                                      std::string_view bytes);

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

// A mutable value from its received bytes: empty reads as 32 zero bytes (the field left out),
// 32 bytes as they are; any other length is refused, as the QUIC client refuses it: a short
// answer must not read as the zero value (a create-if-absent swap would take it for success),
// and a long one is no value of this store, whose first 32 bytes could pass for one.
std::expected<Hash, std::string> mutable_value_from_wire(std::string_view value);

}  // namespace vorn::transport::storage_wire
