/*
 * Reads the Protobuf wire format from a byte buffer through a cursor that moves forward. A caller
 * reads a key, then either reads the value with a helper that checks its wire type, or skips it.
 * Failures come back as DecodeError values, to which the field helpers add message and field names
 * on the way out. The cursor is not moved back after a failure, so a reader that has failed should
 * be dropped.
 */
#include "vorn-transport/wire_reader.hpp"

namespace vorn::transport {

namespace {
std::unexpected<DecodeError> problem(std::string text) {
  return std::unexpected(DecodeError{std::move(text), {}});
}
}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  // Callers add context from the innermost field outward, so reading it backwards prints the
  // outermost first. Inner.x added before Outer.y gives "Outer.y: Inner.x: " and then the problem.
  for (auto it = context.rbegin(); it != context.rend(); ++it) {
    out += it->first;
    out += '.';
    out += it->second;
    out += ": ";
  }
  out += problem;
  return out;
}

DecodeError in_field(DecodeError error, std::string_view message, std::string_view field) {
  error.context.emplace_back(message, field);
  return error;
}

// Besides broken sequences this rejects overlong forms, surrogates and code points above 0x10FFFF.
// An empty string is valid.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong two-byte forms. Leaving them out here means n == 1 needs
    // no minimum check further down.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n. For E2 82 alone, 0 + 2 >= 2 reports the sequence
    // as cut off before the loop reads past the end.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // The minimums catch overlong three- and four-byte forms; the upper bound is still needed
    // because a lead byte of F4 can reach 0x13FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::expected<std::uint64_t, DecodeError> WireReader::varint() {
  std::uint64_t v = 0;
  // Seven bits per byte, lowest group first, in at most ten bytes. AC 02 gives 0x2C + (2 << 7) =
  // 300.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return problem("buffer underflow");
    auto b = static_cast<unsigned char>(data_[pos_++]);
    // The tenth byte has room for bit 63 alone. Anything above 1 would overflow 64 bits or ask for
    // an eleventh byte.
    if (shift == 63 && b > 1) return problem("invalid varint");
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return problem("invalid varint");
}

std::expected<std::pair<std::uint32_t, WireType>, DecodeError> WireReader::key() {
  auto k = varint();
  if (!k) return std::unexpected(k.error());
  // Keys are limited to 32 bits, which keeps the field number within 29 bits and makes the
  // narrowing casts below lossless.
  if (*k > 0xFFFFFFFFull) return problem("invalid key value: " + std::to_string(*k));
  // The low three bits are the wire type and the rest is the field number, so key 0x0A is field 1
  // with wire type 2.
  auto wire = static_cast<std::uint32_t>(*k & 7);
  if (wire > 5) return problem("invalid wire type value: " + std::to_string(wire));
  auto field = static_cast<std::uint32_t>(*k >> 3);
  if (field == 0) return problem("invalid field number: 0");
  return std::pair{field, static_cast<WireType>(wire)};
}

std::expected<std::string_view, DecodeError> WireReader::bytes() {
  auto len = varint();
  if (!len) return std::unexpected(len.error());
  // Compared with the bytes left, because pos_ + *len could wrap around for a huge length.
  if (*len > data_.size() - pos_) return problem("buffer underflow");
  // The result is a view into the input and stays valid only as long as that buffer does.
  auto out = data_.substr(pos_, *len);
  pos_ += *len;
  return out;
}

std::expected<std::string_view, DecodeError> WireReader::string() {
  auto b = bytes();
  if (!b) return b;
  if (!is_utf8(*b)) return problem("invalid string value: data is not UTF-8 encoded");
  return b;
}

// Expects the key to have been read already; type and field come from it. The field number matters
// just for groups, whose end tag must repeat it.
std::expected<void, DecodeError> WireReader::skip(WireType type, std::uint32_t field, int depth) {
  switch (type) {
    case WireType::Varint: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::Fixed64:
      if (data_.size() - pos_ < 8) return problem("buffer underflow");
      pos_ += 8;
      return {};
    case WireType::Fixed32:
      if (data_.size() - pos_ < 4) return problem("buffer underflow");
      pos_ += 4;
      return {};
    case WireType::Len: {
      auto b = bytes();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case WireType::StartGroup: {
      // Nested groups recurse, so the depth is capped to bound the stack. Depth 99 still passes
      // and 100 fails.
      if (depth >= 100) return problem("recursion limit reached");
      for (;;) {
        auto k = key();
        if (!k) return std::unexpected(k.error());
        if (k->second == WireType::EndGroup) {
          if (k->first != field) return problem("unexpected end group tag");
          return {};
        }
        auto s = skip(k->second, k->first, depth + 1);
        if (!s) return s;
      }
    }
    // The loop above consumes the end tag of an open group itself, so an end tag arriving here has
    // no group to close.
    case WireType::EndGroup:
      return problem("unexpected end group tag");
  }
  return problem("invalid wire type");
}

std::expected<void, DecodeError> expect_wire_type(WireType got, WireType want) {
  if (got == want) return {};
  return problem("invalid wire type: " + std::to_string(static_cast<int>(got)) + " (expected " +
                 std::to_string(static_cast<int>(want)) + ")");
}

std::expected<std::string_view, DecodeError> len_field(WireReader& r, WireType wire,
                                                       std::string_view message,
                                                       std::string_view name, bool utf8) {
  // Checked before reading, so a mismatch leaves the cursor at the start of the value.
  if (auto ok = expect_wire_type(wire, WireType::Len); !ok)
    return std::unexpected(in_field(ok.error(), message, name));
  auto v = utf8 ? r.string() : r.bytes();
  if (!v) return std::unexpected(in_field(v.error(), message, name));
  return v;
}

std::expected<std::uint64_t, DecodeError> varint_field(WireReader& r, WireType wire,
                                                       std::string_view message,
                                                       std::string_view name) {
  if (auto ok = expect_wire_type(wire, WireType::Varint); !ok)
    return std::unexpected(in_field(ok.error(), message, name));
  auto v = r.varint();
  if (!v) return std::unexpected(in_field(v.error(), message, name));
  return v;
}

}  // namespace vorn::transport
