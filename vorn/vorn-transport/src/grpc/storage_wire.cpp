/*
 * Writes storage request messages by hand in the protobuf wire format and reads the replies back.
 * The put_ helpers append keys, varints and length-prefixed bytes to a string, and the encode_
 * functions build whole messages from them in ascending field order. A request that carries a
 * payload is split in two: the head ends with the payload's key and length, and the tail holds the
 * caller's buffer. The decoders hand a callback to for_each_field, which fills the result field by
 * field, and wrap errors with message and field names. Stream replies share one decoder, driven by
 * a table of field roles per StreamKind.
 */
#include "vorn-transport/storage_wire.hpp"

#include <cstring>

namespace vorn::transport::storage_wire {

namespace {

// The view borrows the span's memory and must not outlive it.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A nested message field: merged into what was decoded so far.
template <class T, class Decode>
std::expected<void, DecodeError> merge_message(WireReader& r, WireType wire,
                                               std::string_view message, std::string_view name,
                                               std::optional<T>& slot, Decode decode) {
  // Each later occurrence of the field decodes on top of the earlier one, as protobuf asks of
  // repeated nested messages: a first Fragment with flags 1 and a second with size_payload 10 give
  // one Fragment holding both.
  auto body = len_field(r, wire, message, name, false);
  if (!body) return std::unexpected(body.error());
  // The decoder works on a copy of the slot, so a failure part-way leaves the slot as it was.
  auto decoded = decode(*body, slot.value_or(T{}));
  if (!decoded) return std::unexpected(in_field(decoded.error(), message, name));
  slot = std::move(*decoded);
  return {};
}

}  // namespace

// Seven bits go out per byte, lowest group first, with the top bit set on every byte but the last.
// 300 is written as AC 02: its low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  // Runs for zero too, so the value 0 still takes one byte; lengths of empty fields depend on
  // that.
  out.push_back(static_cast<char>(value));
}

void put_key(std::string& out, std::uint32_t field, WireType type) {
  // The field number sits above the three type bits: field 2 as Len is (2 << 3) | 2 = 0x12. The
  // field is widened to 64 bits first so the shift cannot drop its top bits. Fields 1 to 15 give a
  // one-byte key, which the fixed sizes used for addresses count on.
  put_varint(out, (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(type));
}

// Unlike put_varint_field, this writes the field even when the bytes are empty, as a key followed
// by length 0.
void put_len_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_key(out, field, WireType::Len);
  put_varint(out, bytes.size());
  out.append(bytes);
}

void put_len_field(std::string& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_len_field(out, field, as_chars(bytes));
}

void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
  // A zero is left out, since a proto3 reader takes an absent number as 0.
  if (value == 0) return;
  put_key(out, field, WireType::Varint);
  put_varint(out, value);
}

// Writes the bare fields with no key or length around them, so it serves both as a whole message
// and as the body of a nested one.
void encode_address(std::string& out, const Address& address) {
  put_len_field(out, 1, std::span<const std::uint8_t>(address.hash.bytes));
  put_len_field(out, 2, std::span<const std::uint8_t>(address.context.bytes));
}

void encode_address_field(std::string& out, std::uint32_t field, const Address& address) {
  put_key(out, field, WireType::Len);
  // The body has a fixed size: hash 1 + 1 + 32 and context 1 + 1 + 16 bytes make 52. Any change to
  // encode_address must change this number too, or the reader will cut the message in the wrong
  // place.
  put_varint(out, 52);
  encode_address(out, address);
}

void encode_fragment_field(std::string& out, std::uint32_t field, const Fragment& fragment) {
  // The body is built apart because its length has to go out before it and varies with the values.
  // A fragment of zeros gives an empty body, but the field itself is still written.
  std::string body;
  put_varint_field(body, 1, fragment.flags);
  put_varint_field(body, 2, fragment.size_payload);
  put_varint_field(body, 3, fragment.size_content);
  put_len_field(out, field, body);
}

std::string frame_message(std::string_view message) {
  std::string out;
  out.reserve(5 + message.size());
  // The gRPC message prefix: a flag byte of 0 for an uncompressed message, then the length in four
  // bytes.
  out.push_back(0);
  // The prefix has room for 32 bits of length, so the message must be shorter than 4 GiB.
  const auto n = static_cast<std::uint32_t>(message.size());
  // Highest byte first, as gRPC expects: a message of 258 bytes gets the prefix 00 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(message);
  return out;
}

Address address_from_wire(std::string_view hash, std::string_view context) {
  // Starts zeroed: a hash under 32 bytes or a context under 16 is not copied at all and leaves
  // zeros, with no error raised. Longer input gives its first 32 or 16 bytes.
  Address a{};
  if (hash.size() >= 32) std::memcpy(a.hash.bytes.data(), hash.data(), 32);
  if (context.size() >= 16) std::memcpy(a.context.bytes.data(), context.data(), 16);
  return a;
}

// Gives the reason a fragment is refused, or nullopt when it passes. decode_fragment does not run
// these checks, so decoded values are unchecked until this is called.
std::optional<std::string_view> check_response_fragment(const Fragment& f) {
  if (f.size_payload == 0) return "fragment response has size_payload == 0";
  if (f.size_payload > kFragmentSizeThreshold)
    return "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  // A stored payload may be smaller than its content but not larger: payload 100 with content 80
  // is refused.
  if (f.size_payload > f.size_content) return "fragment response size_payload exceeds size_content";
  // Bit 0 marks a fragmented item, and the other seven bits of the low byte may not be set along
  // with it. Bits above the low byte are not looked at here.
  const bool fragmented = (f.flags & 0x1) != 0;
  if (fragmented && (f.flags & 0xFE) != 0)
    return "fragment response has both fragmented and compressed flags set";
  // Only a fragmented item may have content above the threshold.
  if (!fragmented && f.size_content > kFragmentSizeThreshold)
    return "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  return std::nullopt;
}

// Fields found in the bytes overwrite those of `into`, and the others keep their values;
// merge_message relies on this to combine repeated occurrences.
std::expected<Fragment, DecodeError> decode_fragment(std::string_view bytes, Fragment into) {
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        // Keeps the index into names within 1..3 as well as passing over unknown fields; false
        // means the field was not read here.
        if (field < 1 || field > 3) return false;
        static constexpr std::string_view names[] = {"", "flags", "size_payload", "size_content"};
        auto v = varint_field(r, wire, "Fragment", names[field]);
        if (!v) return std::unexpected(v.error());
        // flags and size_payload keep the low 32 bits of the varint, while size_content takes the
        // full value.
        if (field == 1) into.flags = static_cast<std::uint32_t>(*v);
        if (field == 2) into.size_payload = static_cast<std::uint32_t>(*v);
        if (field == 3) into.size_content = *v;
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return into;
}

std::expected<WireItemStatus, DecodeError> decode_item_status(std::string_view bytes,
                                                              WireItemStatus into) {
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field == 1) {
          auto v = varint_field(r, wire, "ItemStatus", "code");
          if (!v) return std::unexpected(v.error());
          // A negative int32 travels as a sign-extended 64-bit varint. Taking the low 32 bits and
          // then the signed type restores it: FFFFFFFFFFFFFFFF becomes FFFFFFFF, which is -1.
          into.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
          return true;
        }
        if (field == 2) {
          auto v = len_field(r, wire, "ItemStatus", "message", true);
          if (!v) return std::unexpected(v.error());
          into.message.assign(*v);
          return true;
        }
        return false;
      });
  if (!read) return std::unexpected(read.error());
  return into;
}

std::string_view stream_kind_name(StreamKind kind) {
  // Indexed by the enumerator's value, so the order must follow StreamKind; the table in
  // stream_response_name has the same tie.
  static constexpr std::string_view names[] = {"get",  "get_metadata", "put",
                                               "copy", "get_resolved", "put_resolved"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view stream_response_name(StreamKind kind) {
  static constexpr std::string_view names[] = {"GetResponse",         "GetResponse",
                                               "PutResponse",         "CopyResponse",
                                               "GetResolvedResponse", "PutResolvedResponse"};
  return names[static_cast<std::size_t>(kind)];
}

namespace {

// None has to stay first: the `{}` entries in the tables below are zero-initialised, and that must
// mean "no such field".
enum class Role { None, Address, Fragment, Payload, Status, RequestId, Resolved, SourceRepository };

struct FieldRole {
  Role role;
  std::string_view name;
};

// Fields 1..5 of each kind's response message.
const FieldRole* response_fields(StreamKind kind) {
  static const FieldRole get[5] = {{Role::Address, "address"},
                                   {Role::Fragment, "fragment"},
                                   {Role::Payload, "payload"},
                                   {Role::Status, "status"},
                                   {Role::None, ""}};
  static const FieldRole put[5] = {
      {Role::Address, "address"}, {Role::Status, "status"}, {}, {}, {}};
  // A copy reply has its address in field 2, not 1, which is why decoding goes by role and not by
  // field number.
  static const FieldRole copy[5] = {{Role::SourceRepository, "source_repository_id"},
                                    {Role::Address, "source_address"},
                                    {Role::Status, "status"},
                                    {},
                                    {}};
  static const FieldRole get_resolved[5] = {{Role::RequestId, "request_id"},
                                            {Role::Status, "status"},
                                            {Role::Resolved, "resolved"},
                                            {Role::Fragment, "fragment"},
                                            {Role::Payload, "payload"}};
  static const FieldRole put_resolved[5] = {
      {Role::RequestId, "request_id"}, {Role::Status, "status"}, {}, {}, {}};
  switch (kind) {
    case StreamKind::Get:
    case StreamKind::GetMetadata:
      return get;
    case StreamKind::Put:
      return put;
    case StreamKind::Copy:
      return copy;
    case StreamKind::GetResolved:
      return get_resolved;
    case StreamKind::PutResolved:
      // Leaves the switch for the return after it, so every path returns a table without a default
      // case.
      break;
  }
  return put_resolved;
}

}  // namespace

std::expected<WireStreamResponse, DecodeError> decode_stream_response(StreamKind kind,
                                                                      std::string_view bytes) {
  // The payload in the result is a view into `bytes`, which must therefore outlive it.
  // StorageStream::dispatch also uses the view's position to slice the received buffer without a
  // copy.
  WireStreamResponse out;
  const std::string_view message = stream_response_name(kind);
  const FieldRole* roles = response_fields(kind);
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        // The range test must come first, as it guards the index field - 1.
        if (field < 1 || field > 5 || roles[field - 1].role == Role::None) return false;
        const auto [role, name] = roles[field - 1];
        switch (role) {
          case Role::Address: {
            auto body = len_field(r, wire, message, name, false);
            if (!body) return std::unexpected(body.error());
            // A repeated message field merges: later hash or context bytes replace earlier ones.
            auto fields = for_each_field(*body,
                                         [&](std::uint32_t f, WireType w,
                                             WireReader& ar) -> std::expected<bool, DecodeError> {
                                           if (f != 1 && f != 2) return false;
                                           auto v = len_field(ar, w, "Address",
                                                              f == 1 ? "hash" : "context", false);
                                           if (!v) return std::unexpected(v.error());
                                           (f == 1 ? out.hash : out.context).assign(*v);
                                           return true;
                                         });
            if (!fields) return std::unexpected(in_field(fields.error(), message, name));
            // Set even when the nested message is empty, so a caller can tell an absent address
            // from one whose hash and context are missing.
            out.has_address = true;
            return true;
          }
          case Role::Fragment: {
            auto m =
                merge_message(r, wire, message, name, out.fragment,
                              [](std::string_view b, Fragment f) { return decode_fragment(b, f); });
            if (!m) return std::unexpected(m.error());
            return true;
          }
          case Role::Status: {
            auto m = merge_message(r, wire, message, name, out.status,
                                   [](std::string_view b, WireItemStatus st) {
                                     return decode_item_status(b, std::move(st));
                                   });
            if (!m) return std::unexpected(m.error());
            return true;
          }
          case Role::RequestId: {
            auto v = varint_field(r, wire, message, name);
            if (!v) return std::unexpected(v.error());
            out.request_id = *v;
            return true;
          }
          case Role::Payload:
          case Role::Resolved:
          case Role::SourceRepository: {
            auto v = len_field(r, wire, message, name, false);
            if (!v) return std::unexpected(v.error());
            // The payload stays a view to avoid copying what may be large; the two short values
            // below are copied out.
            if (role == Role::Payload) out.payload = *v;
            if (role == Role::Resolved) out.resolved.assign(*v);
            if (role == Role::SourceRepository) out.source_repository_id.assign(*v);
            return true;
          }
          // Already turned away before the switch; listed so that each Role has a case.
          case Role::None:
            break;
        }
        return false;
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<WireGetResponse, DecodeError> decode_get_response(std::string_view bytes) {
  return decode_stream_response(StreamKind::Get, bytes);
}

namespace {
// The key and length of a bytes field whose value travels as the request's tail.
void put_len_head(std::string& out, std::uint32_t field, std::size_t length) {
  // Must be the last thing appended to the head: the tail is sent straight after it, and any field
  // written in between would be read as payload.
  put_key(out, field, WireType::Len);
  put_varint(out, length);
}
}  // namespace

EncodedRequest encode_get_request(const Address& address) {
  EncodedRequest out;
  // The request message is itself an address, so its two fields go at the top level with no
  // wrapper.
  encode_address(out.head, address);
  return out;
}

EncodedRequest encode_put_request(const Address& address, const Fragment& fragment,
                                  const vorn::io::IoBytes& payload) {
  EncodedRequest out;
  encode_address_field(out.head, 1, address);
  encode_fragment_field(out.head, 2, fragment);
  // Written for an empty payload too, as length 0, which is complete without a tail. For 300 bytes
  // the head ends in 1A AC 02.
  put_len_head(out.head, 3, payload.size());
  out.tail = payload;
  return out;
}

EncodedRequest encode_copy_request(const vorn::storage::Partition& source_repository,
                                   const Address& source,
                                   const vorn::storage::Context& target_context) {
  EncodedRequest out;
  put_len_field(out.head, 1, std::span<const std::uint8_t>(source_repository.bytes));
  encode_address_field(out.head, 2, source);
  put_len_field(out.head, 3, std::span<const std::uint8_t>(target_context.bytes));
  return out;
}

EncodedRequest encode_get_resolved_request(std::uint64_t request_id, const Hash& key,
                                           const vorn::storage::Context& context,
                                           std::uint32_t key_type) {
  EncodedRequest out;
  put_varint_field(out.head, 1, request_id);
  // The key takes the place of the hash in a nested address, whereas encode_put_resolved_request
  // sends the key as plain bytes beside a full address.
  encode_address_field(out.head, 2, Address{key, context});
  put_varint_field(out.head, 3, key_type);
  return out;
}

EncodedRequest encode_put_resolved_request(std::uint64_t request_id, const Hash& key,
                                           const Address& address, const Fragment& fragment,
                                           const vorn::io::IoBytes& payload) {
  EncodedRequest out;
  put_varint_field(out.head, 1, request_id);
  put_len_field(out.head, 2, std::span<const std::uint8_t>(key.bytes));
  encode_address_field(out.head, 3, address);
  encode_fragment_field(out.head, 4, fragment);
  // An empty payload leaves field 5 out altogether, unlike encode_put_request.
  if (!payload.empty()) {
    put_len_head(out.head, 5, payload.size());
    out.tail = payload;
  }
  return out;
}

std::string encode_verify_request(const Address& address, bool heal) {
  std::string out;
  encode_address_field(out, 1, address);
  // Without heal the message is the 54-byte address field alone; with it, the bytes 10 01 follow.
  put_varint_field(out, 2, heal ? 1 : 0);
  return out;
}

std::string encode_query_request(std::span<const Address> addresses) {
  std::string out;
  // Each address takes 54 bytes: one for the key, one for the length and 52 of body. An empty list
  // gives an empty string, itself a valid message.
  out.reserve(addresses.size() * 54);
  for (const auto& a : addresses) encode_address_field(out, 1, a);
  return out;
}

std::string encode_mutable_load_request(const Hash& key, std::uint32_t key_type) {
  std::string out;
  // A hash is written in full whatever its value, 34 bytes with key and length; only a key_type of
  // 0 is left out.
  put_len_field(out, 1, std::span<const std::uint8_t>(key.bytes));
  put_varint_field(out, 2, key_type);
  return out;
}

std::string encode_mutable_store_request(const Hash& key, const Hash& value,
                                         std::uint32_t key_type) {
  std::string out;
  put_len_field(out, 1, std::span<const std::uint8_t>(key.bytes));
  put_len_field(out, 2, std::span<const std::uint8_t>(value.bytes));
  put_varint_field(out, 3, key_type);
  return out;
}

std::string encode_mutable_cas_request(const Hash& key, const Hash& expected, const Hash& value,
                                       std::uint32_t key_type) {
  std::string out;
  put_len_field(out, 1, std::span<const std::uint8_t>(key.bytes));
  // The expected value goes between key and new value, so `value` is field 3 here but field 2 in
  // the plain store request.
  put_len_field(out, 2, std::span<const std::uint8_t>(expected.bytes));
  put_len_field(out, 3, std::span<const std::uint8_t>(value.bytes));
  put_varint_field(out, 4, key_type);
  return out;
}

std::expected<vorn::storage::VerifyOutcome, DecodeError> decode_verify_response(
    std::string_view bytes) {
  // These starting values are the answer when the reply omits the fields: nothing healed, not
  // corrupted.
  std::uint32_t healed = 0;
  bool corrupted = false;
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1 && field != 2) return false;
        auto v = varint_field(r, wire, "VerifyResponse", field == 1 ? "healed" : "corrupted");
        if (!v) return std::unexpected(v.error());
        if (field == 1) healed = static_cast<std::uint32_t>(*v);
        if (field == 2) corrupted = *v != 0;
        return true;
      });
  if (!read) return std::unexpected(read.error());
  using vorn::storage::HealState;
  // Only the low byte decides the state: 0 is None, 1 is Healed and the rest are Other, so 2 gives
  // Other while 256 gives None.
  const std::uint8_t low = static_cast<std::uint8_t>(healed & 0xFF);
  return vorn::storage::VerifyOutcome{corrupted, low == 0   ? HealState::None
                                                 : low == 1 ? HealState::Healed
                                                            : HealState::Other};
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode_query_response(
    std::string_view bytes) {
  std::vector<std::uint8_t> codes;
  constexpr std::string_view kMessage = "QueryResponse";
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        // A repeated number may arrive one varint per field or packed into one length-prefixed
        // run, and protobuf readers must take both. Results are appended in wire order, so a mix
        // of the two forms still keeps its order.
        if (wire == WireType::Varint) {
          auto v = r.varint();
          if (!v) return std::unexpected(in_field(v.error(), kMessage, "results"));
          // Each code keeps its low byte. The number of codes is not compared with the number of
          // addresses asked about; that is left to the caller.
          codes.push_back(static_cast<std::uint8_t>(*v & 0xFF));
          return true;
        }
        auto run = len_field(r, wire, kMessage, "results", false);
        if (!run) return std::unexpected(run.error());
        WireReader packed(*run);
        while (!packed.at_end()) {
          auto v = packed.varint();
          if (!v) return std::unexpected(in_field(v.error(), kMessage, "results"));
          codes.push_back(static_cast<std::uint8_t>(*v & 0xFF));
        }
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return codes;
}

// Reads a reply whose one field of interest is the bytes in field 1. A repeated field replaces the
// earlier value, and an absent one gives an empty string, just as an empty one does.
std::expected<std::string, DecodeError> decode_value_response(std::string_view bytes,
                                                              std::string_view message,
                                                              std::string_view field_name) {
  std::string value;
  auto read = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto v = len_field(r, wire, message, field_name, false);
        if (!v) return std::unexpected(v.error());
        value.assign(*v);
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return value;
}

std::expected<Hash, std::string> mutable_value_from_wire(std::string_view value) {
  Hash h{};
  // An empty value, which is also what decode_value_response gives for an absent field, becomes
  // the zero hash and not an error. Any other size but 32 is refused, so a short value is never
  // padded as address_from_wire would do.
  if (value.empty()) return h;
  if (value.size() != 32) {
    return std::unexpected("mutable value of " + std::to_string(value.size()) +
                           " bytes, expected 32");
  }
  std::memcpy(h.bytes.data(), value.data(), 32);
  return h;
}

}  // namespace vorn::transport::storage_wire
