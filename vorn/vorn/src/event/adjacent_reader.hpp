#pragma once

// The pieces of the record codec that the tagged envelopes (an event, a metadata value)
// share with the record decoder.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/json/pull_reader.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event::detail {

namespace fj = facilities::json;

using Failure = std::unexpected<fj::JsonError>;

// A decoder's verdict, placed where the reader stands once the enclosing container is done.
inline Failure custom(std::string message) {
  return Failure(fj::JsonError{std::move(message), 0, false});
}

// "invalid type: <what the reader finds>, expected <expecting>", placed after that value;
// the reader's own failure when the value is not even well formed.
fj::JsonError invalid_type(fj::PullReader& reader, std::string_view expecting);

// Places a failure of a container's contents as the container's end would: a closing byte
// that follows is read first.
fj::JsonError close_and_place(fj::PullReader& reader, fj::JsonError error, char close);

// Buffered decoding of a held value: its failures are placed by the holder.
fj::JsonError unplaced(fj::JsonError error);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// The position of `name` in `names`, or the unknown-variant failure.
std::expected<std::size_t, fj::JsonError> match_name(fj::PullReader& reader, std::string_view name,
                                                     std::span<const std::string_view> names);

// A name of `names` (a value set's value, an envelope's tag): a string, or an object of one
// member whose key is the name and whose value is null ({} too when buffered).
std::expected<std::size_t, fj::JsonError> read_name(fj::PullReader& reader, Mode mode,
                                                    std::span<const std::string_view> names);

// "invalid length <n>, expected <m> elements in sequence" after counting what is left of a
// held array whose wanted elements were read; the array's end in the text otherwise.
std::expected<void, fj::JsonError> end_array(fj::PullReader& reader, Mode mode, std::size_t read);

// An unsigned integer up to `max`, named `name` ("u8", "u64", ...) in its failures.
std::expected<std::uint64_t, fj::JsonError> read_unsigned(fj::PullReader& reader,
                                                          std::string_view name, std::uint64_t max);
// `n` bytes (16 or 32) from their hex digits, with the record decoder's texts.
std::expected<void, fj::JsonError> read_hex_bytes(fj::PullReader& reader, std::uint8_t* out,
                                                  std::size_t n);
// The 48 bytes of an address from its text form (hash, "-", context; or the bare hash).
std::expected<void, fj::JsonError> read_address_bytes(fj::PullReader& reader, std::uint8_t* out);
// Standard Base64 with padding, failing with the decoder's own text.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_text(std::string_view text);
// A signed 32-bit integer ("i32" in its failures).
std::expected<std::int32_t, fj::JsonError> read_i32(fj::PullReader& reader);

struct Adjacent {
  std::span<const std::string_view> names;
  std::string_view expecting;  // "adjacently tagged enum VornEvent"
};

struct AdjacentValue {
  std::size_t index = 0;
  std::string_view data;     // the payload's bytes as they stand in the text
  Mode mode = Mode::Direct;  // Buffered when the payload was held
};

// A value in the adjacently tagged envelope: {"tagName": <name>, "data": <payload>} with the
// members in either order and others skipped, or [<name>, <payload>]. `payload(reader,
// mode, index)` reads the payload of the variant at `index`; when "data" comes first it is
// held and read once the tag is known, in buffered mode.
template <class Payload>
std::expected<AdjacentValue, fj::JsonError> read_adjacent(fj::PullReader& r, Mode mode,
                                                          const Adjacent& spec, Payload&& payload) {
  auto c = r.peek();
  if (!c || (*c != '{' && *c != '[')) return Failure(invalid_type(r, spec.expecting));
  r.bump();
  if (auto e = r.enter(); !e) return Failure(e.error());
  AdjacentValue value;
  auto read_payload = [&](fj::PullReader& from, Mode as) -> std::expected<void, fj::JsonError> {
    from.peek();
    const std::size_t start = from.offset();
    if (auto p = payload(from, as, value.index); !p) return p;
    value.data = from.input().substr(start, from.offset() - start);
    value.mode = as;
    return {};
  };
  if (*c == '[') {
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more)
      return Failure(close_and_place(
          r, fj::JsonError{"invalid length 0, expected " + std::string(spec.expecting)}, ']'));
    auto t = r.peek();
    if (t == '"') {
      auto name = r.read_string();
      if (!name) return Failure(name.error());
      auto i = match_name(r, *name, spec.names);
      if (!i) return Failure(i.error());
      value.index = *i;
    } else if (mode == Mode::Buffered && t && *t >= '0' && *t <= '9') {
      auto n = r.read_number();
      if (!n) return Failure(n.error());
      if (n->kind != fj::JsonNumber::Kind::Unsigned)
        return Failure(
            r.error("invalid type: " + fj::describe_number(*n) + ", expected variant identifier"));
      if (n->unsigned_value >= spec.names.size())
        return Failure(r.error("invalid value: integer `" + std::to_string(n->unsigned_value) +
                               "`, expected variant index 0 <= i < " +
                               std::to_string(spec.names.size())));
      value.index = static_cast<std::size_t>(n->unsigned_value);
    } else {
      return Failure(invalid_type(r, "variant identifier"));
    }
    more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more)
      return Failure(close_and_place(
          r, fj::JsonError{"invalid length 1, expected " + std::string(spec.expecting)}, ']'));
    if (auto p = read_payload(r, mode); !p) return Failure(p.error());
    if (auto e = end_array(r, mode, 2); !e) return Failure(e.error());
    return value;
  }
  bool first = true;
  bool have_tag = false;
  bool have_data = false;
  std::optional<std::string_view> held;
  auto fail = [&](fj::JsonError e) { return Failure(close_and_place(r, std::move(e), '}')); };
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return Failure(more.error());
    if (!*more) {
      if (!have_tag) return fail({"missing field `tagName`"});
      if (!have_data) return fail({"missing field `data`"});
      break;
    }
    auto key = r.read_string();
    if (!key) return Failure(key.error());
    const bool is_tag = *key == "tagName";
    const bool is_data = *key == "data";
    if (is_tag && have_tag) return fail({"duplicate field `tagName`"});
    if (is_data && (have_data || held)) return fail({"duplicate field `data`"});
    if (auto e = r.read_colon(); !e) return Failure(e.error());
    if (is_tag) {
      auto index = read_name(r, mode, spec.names);
      if (!index) return Failure(index.error());
      value.index = *index;
      have_tag = true;
      if (held) {
        fj::PullReader inner(*held, fj::PullReader::kDefaultMaxDepth, r.depth());
        if (auto p = read_payload(inner, Mode::Buffered); !p) return fail(unplaced(p.error()));
        held.reset();
        have_data = true;
      }
    } else if (is_data) {
      if (have_tag) {
        if (auto p = read_payload(r, mode); !p) return Failure(p.error());
        have_data = true;
      } else {
        auto slice = r.capture_value();
        if (!slice) return Failure(slice.error());
        held = *slice;
      }
    } else if (auto s = r.skip_value(); !s) {
      return Failure(s.error());
    }
  }
  if (auto e = r.end_object(); !e) return Failure(e.error());
  return value;
}

}  // namespace vorn::event::detail
