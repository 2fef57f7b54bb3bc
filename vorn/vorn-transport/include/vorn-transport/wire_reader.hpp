#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::transport {

// Why a received protobuf message was refused, with the message and field names from the
// outermost message inwards. text() is the whole description:
// "failed to decode Protobuf message: UnlockResponse.resources: Resource.description: ...".
struct DecodeError {
  std::string problem;
  std::vector<std::pair<std::string_view, std::string_view>> context;  // innermost first
  std::string text() const;
};

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5
};

// A reader over one received message in the protobuf binary format (proto3 rules): fields in
// any order, unknown fields skipped by their wire type. Not thread-safe; borrows its input.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool at_end() const { return pos_ >= data_.size(); }
  // The next key. Refuses keys beyond 32 bits, field number 0 and wire types 6 and 7.
  std::expected<std::pair<std::uint32_t, WireType>, DecodeError> key();
  std::expected<std::uint64_t, DecodeError> varint();
  std::expected<std::string_view, DecodeError> bytes();
  // A length-delimited field that must be UTF-8.
  std::expected<std::string_view, DecodeError> string();
  // Skips the value of a field of wire type `type` (groups nested up to 100 deep).
  std::expected<void, DecodeError> skip(WireType type, std::uint32_t field, int depth = 0);

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Checks that a known field arrived with its wire type; otherwise the error that names it.
std::expected<void, DecodeError> expect_wire_type(WireType got, WireType want);

// Adds the message and field name to an error that rose inside that field.
DecodeError in_field(DecodeError error, std::string_view message, std::string_view field);

bool is_utf8(std::string_view text);

// Reads every field of one message: `on_field(number, wire type, reader)` returns true when it
// took the value, false to have it skipped by its wire type, or the error that ends the read.
template <class OnField>
std::expected<void, DecodeError> for_each_field(std::string_view bytes, OnField on_field) {
  WireReader r(bytes);
  while (!r.at_end()) {
    auto key = r.key();
    if (!key) return std::unexpected(key.error());
    auto handled = on_field(key->first, key->second, r);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled)
      if (auto skipped = r.skip(key->second, key->first); !skipped) return skipped;
  }
  return {};
}

// A length-delimited field `name` of `message` (UTF-8 checked when `utf8`), or the error
// naming both.
std::expected<std::string_view, DecodeError> len_field(WireReader& r, WireType wire,
                                                       std::string_view message,
                                                       std::string_view name, bool utf8);
// A varint field `name` of `message`, or the error naming both.
std::expected<std::uint64_t, DecodeError> varint_field(WireReader& r, WireType wire,
                                                       std::string_view message,
                                                       std::string_view name);

}  // namespace vorn::transport
