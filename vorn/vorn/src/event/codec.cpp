/*
 * Turns JSON text into records in memory and back, guided by RecordRow tables that give each
 * field's key, kind and place. Decoding starts in decode_record_text, which runs read_record over
 * a PullReader; that accepts an object or an array and passes each value to read_field, which
 * calls back into read_record for nested records. Fields may own heap memory, so a failed decode
 * releases what it had already stored and puts the record back to its initial state. Mode selects
 * between two sets of rules for names, units and surplus array elements. Writing follows the same
 * tables through write_record and write_field, and produces the object form only.
 */
#include "vorn/event/codec.hpp"

#include <cstring>
#include <vector>

#include "event/adjacent_reader.hpp"
#include "facilities/text/base64.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn/event/envelope.hpp"

namespace vorn::event {

namespace es = vorn::error_set;
using detail::custom;
using detail::Failure;
using detail::invalid_type;
namespace fj = facilities::json;

namespace detail {

// Builds the type mismatch error by looking at what is really there. Scalars are read in full, so
// a malformed one returns its own syntax error instead, and the message can quote the value. For
// an array or object only the opening character is looked at and stays unread. With a number 5
// where text was wanted, the message has the form "invalid type: (description of 5), expected a
// string".
fj::JsonError invalid_type(fj::PullReader& r, std::string_view expecting) {
  auto c = r.peek();
  if (!c) return r.peek_error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      if (auto e = r.read_literal("null"); !e) return e.error();
      found = "unit value";
      break;
    case 't':
    case 'f':
      if (auto e = r.read_literal(*c == 't' ? "true" : "false"); !e) return e.error();
      found = *c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      auto s = r.read_string();
      if (!s) return s.error();
      found = fj::describe_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (*c != '-' && (*c < '0' || *c > '9')) return r.peek_error("expected value");
      auto n = r.read_number();
      if (!n) return n.error();
      found = fj::describe_number(*n);
    }
  }
  return r.error("invalid type: " + found + ", expected " + std::string(expecting));
}

// Gives an error a position if it has none yet. When the next character is the closing bracket it
// is consumed first, so the position falls after the container and not before its end. An error
// that is already placed passes through, and the reader does not move.
fj::JsonError close_and_place(fj::PullReader& r, fj::JsonError error, char close) {
  if (error.placed) return error;
  if (r.peek() == close) r.bump();
  return r.place(std::move(error));
}

// Clears the placed flag, so that close_and_place will treat the error as still needing a
// position.
fj::JsonError unplaced(fj::JsonError error) {
  error.placed = false;
  return error;
}

// The wording depends on the count: one name stands alone, two give "a or b", three give "one of
// a, b, c", each name in backticks. An empty set gives an empty string.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Returns the position of name within names; callers store or switch on that number, so the order
// of a table matters as much as its content. The event table is recognised by its address and not
// by its content, so a copy of it would go through the scan. The comparison is exact, including
// case.
std::expected<std::size_t, fj::JsonError> match_name(fj::PullReader& r, std::string_view name,
                                                     std::span<const std::string_view> names) {
  // The 230 variant names are looked up by hash, short sets by a scan.
  if (names.data() == kEventNames.data()) {
    if (auto i = event_index(name)) return *i;
  } else {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
  }
  return Failure(
      r.error("unknown variant `" + std::string(name) + "`, expected " + expected_names(names)));
}

namespace {

// The null of a unit (or, held, an empty object).
std::expected<void, fj::JsonError> read_unit(fj::PullReader& r, Mode mode) {
  // Comparing the optional with a character is false at end of input, so that case falls through
  // to invalid_type, which reports the EOF.
  auto c = r.peek();
  if (c == 'n') return r.read_literal("null");
  if (mode == Mode::Buffered && c == '{') {
    // The brace has to be consumed to see whether the object is empty. If it isn't, a second
    // reader is started at the remembered offset so that invalid_type meets the brace again and
    // reports a map, not whatever the first key happens to be.
    const std::size_t at = r.offset();
    r.bump();
    if (r.peek() == '}') {
      r.bump();
      return {};
    }
    fj::PullReader again(r.input().substr(at));
    return Failure(invalid_type(again, "unit"));
  }
  return Failure(invalid_type(r, "unit"));
}

}  // namespace

// Accepts a name either as a plain string or as an object with one member whose value is a unit,
// so "A" and {"A": null} give the same index. Buffered mode checks the member count first and the
// name second; direct mode reads from left to right and stops at the first problem.
std::expected<std::size_t, fj::JsonError> read_name(fj::PullReader& r, Mode mode,
                                                    std::span<const std::string_view> names) {
  auto c = r.peek();
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return Failure(s.error());
    return match_name(r, *s, names);
  }
  if (c != '{') {
    if (mode == Mode::Buffered) return Failure(invalid_type(r, "string or map"));
    return Failure(r.peek_error("expected value"));
  }
  if (mode == Mode::Buffered) {
    // A held map must hold exactly one member before its key is looked at.
    const std::size_t start = r.offset();
    // Capturing moves r past the whole object, so the work below runs on separate readers over the
    // captured text. They are given the current depth of r, which keeps nesting counted from where
    // the object stands and not from zero.
    auto whole = r.capture_value();
    if (!whole) return Failure(whole.error());
    fj::PullReader held(*whole, fj::PullReader::kDefaultMaxDepth, r.depth());
    held.bump();
    (void)held.enter();
    std::size_t members = 0;
    std::string key;
    std::size_t value_at = 0;
    bool first = true;
    // Walks through all members just to count them, keeping the key and the value offset of the
    // first. Parse failures in here only end the loop; what decides the outcome is the count
    // reached.
    for (;;) {
      auto more = held.has_next_key(first);
      if (!more || !*more) break;
      auto k = held.read_string();
      if (!k) break;
      if (members == 0) key = *k;
      (void)held.read_colon();
      held.peek();
      // The offset is relative to the captured text, because held reads from its start; that is
      // why it can be used directly in the substr call below.
      if (members == 0) value_at = held.offset();
      ++members;
      if (!held.skip_value()) break;
    }
    (void)start;
    // Both {} with a count of 0 and {"A": null, "B": null} with a count of 2 fail here, even if
    // the names themselves are unknown.
    if (members != 1) return Failure(r.error("invalid value: map, expected map with a single key"));
    auto index = match_name(r, key, names);
    if (!index) return index;
    // The first value was skipped while counting, so it is read again from its offset to check
    // that it is a unit.
    fj::PullReader value(whole->substr(value_at), fj::PullReader::kDefaultMaxDepth, r.depth());
    if (auto u = read_unit(value, mode); !u) return Failure(u.error());
    return index;
  }
  r.bump();
  if (auto e = r.enter(); !e) return Failure(e.error());
  c = r.peek();
  if (!c) return Failure(r.peek_error("EOF while parsing a value"));
  // An empty object has no variant name to read, and is reported as a missing value.
  if (*c == '}') return Failure(r.peek_error("expected value"));
  if (*c != '"') return Failure(invalid_type(r, "variant identifier"));
  auto s = r.read_string();
  if (!s) return Failure(s.error());
  auto index = match_name(r, *s, names);
  if (!index) return index;
  if (auto e = r.read_colon(); !e) return Failure(e.error());
  if (auto u = read_unit(r, mode); !u) return Failure(u.error());
  // Only the closing brace may follow the value. A second member, as in {"A": null, "B": null},
  // therefore fails at the comma, after the first name has already been matched.
  c = r.peek();
  if (!c) return Failure(r.error("EOF while parsing an object"));
  if (*c != '}') return Failure(r.error("expected value"));
  r.bump();
  // Balances the enter call made after the opening brace; the depth would otherwise stay one too
  // high for the rest of the text.
  r.leave();
  return index;
}

// Finishes an array from which the caller has taken read elements, with the opening bracket
// already consumed and entered. Direct mode leaves the check to the reader. Buffered mode skips
// over surplus elements so that it can report the full length: with read at 2, [1, 2, 3] gives
// "invalid length 3, expected 2 elements in sequence".
std::expected<void, fj::JsonError> end_array(fj::PullReader& r, Mode mode, std::size_t read) {
  if (mode == Mode::Direct) return r.end_array();
  std::size_t total = read;
  // Starts as false because the elements before this point were read by the caller, so the next
  // one is not the first of the array.
  bool first = false;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    if (auto s = r.skip_value(); !s) return s;
    ++total;
  }
  r.bump();
  r.leave();
  if (total == read) return {};
  // This error is built without a position; callers pass it to close_and_place to get one.
  return Failure(fj::JsonError{"invalid length " + std::to_string(total) + ", expected " +
                               (read == 1 ? std::string("1 element in sequence")
                                          : std::to_string(read) + " elements in sequence")});
}

// Reads an integer from 0 to max, both included. The error separates wrong type from wrong range:
// with max 255, 1.5 is an invalid type, while 256 and -1 are invalid values. The name only serves
// the message.
std::expected<std::uint64_t, fj::JsonError> read_unsigned(fj::PullReader& r, std::string_view name,
                                                          std::uint64_t max) {
  const auto c = r.peek();
  if (!c || (*c != '-' && (*c < '0' || *c > '9'))) return Failure(invalid_type(r, name));
  auto n = r.read_number();
  if (!n) return Failure(n.error());
  if (n->kind == fj::JsonNumber::Kind::Float)
    return Failure(
        r.error("invalid type: " + fj::describe_number(*n) + ", expected " + std::string(name)));
  if (n->kind == fj::JsonNumber::Kind::Negative || n->unsigned_value > max)
    return Failure(
        r.error("invalid value: " + fj::describe_number(*n) + ", expected " + std::string(name)));
  return n->unsigned_value;
}

}  // namespace detail

namespace {

using Result = std::expected<void, fj::JsonError>;

// These names end up in decode errors, as in "expected u16". Kinds that are not integers give an
// empty string; read_field asks only for the unsigned ones.
constexpr std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::U8:
      return "u8";
    case Kind::U16:
      return "u16";
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
    case Kind::Usize:
      return "usize";
    case Kind::I32:
      return "i32";
    case Kind::I64:
      return "i64";
    default:
      return "";
  }
}

bool is_number_start(std::optional<char> c) { return c && (*c == '-' || (*c >= '0' && *c <= '9')); }

using detail::read_unsigned;

// Reads an integer from min to max, both included. The parsed number keeps negative and
// non-negative values in separate members, so just one bound is tested for each: for i32,
// -2147483649 fails against min and 2147483648 against max. max must not be negative, since it is
// cast to unsigned for the comparison.
std::expected<std::int64_t, fj::JsonError> read_signed(fj::PullReader& r, std::string_view name,
                                                       std::int64_t min, std::int64_t max) {
  if (!is_number_start(r.peek())) return Failure(invalid_type(r, name));
  auto n = r.read_number();
  if (!n) return Failure(n.error());
  if (n->kind == fj::JsonNumber::Kind::Float)
    return Failure(
        r.error("invalid type: " + fj::describe_number(*n) + ", expected " + std::string(name)));
  const bool fits = n->kind == fj::JsonNumber::Kind::Negative
                        ? n->negative_value >= min
                        : n->unsigned_value <= static_cast<std::uint64_t>(max);
  if (!fits)
    return Failure(
        r.error("invalid value: " + fj::describe_number(*n) + ", expected " + std::string(name)));
  return n->kind == fj::JsonNumber::Kind::Negative ? n->negative_value
                                                   : static_cast<std::int64_t>(n->unsigned_value);
}

std::expected<bool, fj::JsonError> read_bool(fj::PullReader& r) {
  auto c = r.peek();
  if (c == 't' || c == 'f') {
    if (auto e = r.read_literal(*c == 't' ? "true" : "false"); !e) return Failure(e.error());
    return *c == 't';
  }
  return Failure(invalid_type(r, "a boolean"));
}

// Returns a view, not an owned string. Callers copy or parse it before they read on from r, and
// new callers should keep to that order.
std::expected<std::string_view, fj::JsonError> read_text(fj::PullReader& r) {
  if (r.peek() != '"') return Failure(invalid_type(r, "a string"));
  auto s = r.read_string();
  if (!s) return Failure(s.error());
  return *s;
}

// Used both when a borrowed view is present in the input and when it is absent, so the two cases
// read alike. The escaped bytes are an em dash in UTF-8.
constexpr std::string_view kBorrowedView =
    "VornBytes cannot be deserialized \xE2\x80\x94 it is a borrowed view";
constexpr std::string_view kHexExpecting = "a hex string or byte buffer";
constexpr std::string_view kAddressExpecting = "address format <64 hex>-<32 hex>";

// N bytes from 2N hex digits: odd length first, then the length, then each digit.
Result read_hex(fj::PullReader& r, std::uint8_t* out, std::size_t n) {
  // n has to be 32 or 16, and out must have room for that many bytes: any value other than 32
  // takes the second branch, which copies 16. Nothing is written to out unless the whole text
  // parses.
  if (r.peek() != '"') return Failure(invalid_type(r, kHexExpecting));
  auto s = r.read_string();
  if (!s) return Failure(s.error());
  // Tested ahead of the parsers so that 63 digits are reported as an odd number and not as a wrong
  // length.
  if (s->size() % 2 != 0) return Failure(r.error("Odd number of digits"));
  if (n == 32) {
    auto h = es::parse_hash_hex(*s);
    if (!h) return Failure(r.error(h.error().to_string()));
    std::memcpy(out, h->bytes.data(), 32);
  } else {
    auto h = es::parse_context_hex(*s);
    if (!h) return Failure(r.error(h.error().to_string()));
    std::memcpy(out, h->bytes.data(), 16);
  }
  return {};
}

// Fills 48 bytes at out: the hash in the first 32 and the context in the 16 after it.
// write_address_text relies on the same layout. A parse failure quotes the text, then the expected
// form, then the parser's own reason.
Result read_address(fj::PullReader& r, std::uint8_t* out) {
  if (r.peek() != '"') return Failure(invalid_type(r, kAddressExpecting));
  auto s = r.read_string();
  if (!s) return Failure(s.error());
  auto a = es::parse_address(*s);
  if (!a)
    return Failure(r.error("invalid value: " + fj::describe_string(*s) + ", expected " +
                           std::string(kAddressExpecting) + ", " + a.error().to_string()));
  std::memcpy(out, a->hash.bytes.data(), 32);
  std::memcpy(out + 32, a->context.bytes.data(), 16);
  return {};
}

// Base64, standard alphabet, padding required, no stray bits, with the four failure texts.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // Maps a symbol to its 6-bit value, or -1 if it is outside the alphabet: A is 0, a is 26, 0 is
  // 52.
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Strips two padding characters at the most. A third one stays in the body, where the loop below
  // finds it and reports invalid padding instead of an invalid symbol.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (value(c) < 0) {
      if (c == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " +
                             std::to_string(i) + ".");
    }
  }
  // Reached only when each body symbol is valid. With "QQ" there is no padding, so the length is
  // reported; with "QQ=" some padding is there but too little, so the padding is.
  if (text.size() % 4 != 0) {
    if (body.size() % 4 == 1 || pad == 0)
      return std::unexpected("Invalid input length: " + std::to_string(text.size()));
    return std::unexpected(std::string("Invalid padding"));
  }
  const std::size_t rest = body.size() % 4;
  if ((rest == 0 && pad != 0) || (rest == 1) || (rest == 2 && pad != 2) || (rest == 3 && pad != 1))
    return std::unexpected(std::string("Invalid padding"));
  std::vector<std::uint8_t> out;
  // Four symbols give three bytes, and an incomplete last group gives two more at the most, so the
  // vector never has to grow.
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // Collects 6 bits per symbol and emits a byte once 8 are waiting. For "QQ==" both symbols are
  // 16, so acc becomes 16 * 64 + 16 = 1040 with 12 bits; shifting by 4 gives 65, the letter A.
  // Bits already emitted stay in the upper part of acc, and the cast to a byte drops them.
  for (unsigned char c : body) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Left-over bits of the last symbol must be zero, so that one byte sequence has just one
  // accepted spelling. "QR==" leaves 1041 & 15 = 1 and fails with symbol 82 at offset 1, whereas
  // "QQ==" leaves 0.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = body.size() - 1;
    return std::unexpected("Invalid last symbol " +
                           std::to_string(static_cast<unsigned char>(body[last])) + ", offset " +
                           std::to_string(last) + ".");
  }
  return out;
}

// Declared ahead because the two release functions call each other for nested records.
void release_field(const FieldRow& f, void* at) noexcept;

void release_record_at(const RecordRow& row, void* record) noexcept {
  for (const FieldRow& f : row.fields) release_field(f, f.at(record));
}

// Frees what a field owns, not the memory the field itself sits in. Kinds without heap memory,
// such as numbers, hashes and addresses, fall to the default and are left as they are. A new kind
// that owns memory needs a case here, or failed decodes will leak it.
void release_field(const FieldRow& f, void* at) noexcept {
  switch (f.kind) {
    case Kind::Text:
      base::vorn_text_release(*static_cast<base::VornText*>(at));
      break;
    case Kind::TextList:
      static_cast<base::VornArray<base::VornText>*>(at)->drop();
      break;
    case Kind::ByteList:
      static_cast<base::VornArray<std::uint8_t>*>(at)->drop();
      break;
    // A nested record lies inside its parent, so only its fields are released and there is no
    // block to free.
    case Kind::Record:
      release_record_at(*f.nested(), at);
      break;
    case Kind::RecordList: {
      const RecordRow& row = *f.nested();
      // The elements come as raw bytes, so the loop steps by the record size. What the records own
      // is released first, because their fields can't be reached once the block is gone.
      auto elements = f.list_elements(at);
      for (std::size_t i = 0; i < elements.size(); i += row.size)
        release_record_at(row, elements.data() + i);
      if (!elements.empty()) {
        // The size passed is in bytes, not in elements, and the alignment is that of the record.
        // The list is zeroed afterwards so that it no longer points to the freed block.
        vorn::alloc::global_dealloc(elements.data(), row.align, elements.size());
        // Either list type is a pointer and a count.
        std::memset(at, 0, sizeof(base::VornArray<std::uint8_t>));
      }
      break;
    }
    case Kind::Tagged: {
      auto& v = *static_cast<base::VornMetadataValue*>(at);
      base::vorn_metadata_value_release(v);
      // Resets the value after the release, so it holds no pointer to memory that has been given
      // back.
      v = base::VornMetadataValue{};
      break;
    }
    case Kind::ByteView:
      base::vorn_bytes_release(*static_cast<base::VornBytes*>(at));
      break;
    default:
      break;
  }
}

Result read_field(fj::PullReader& r, Mode mode, const FieldRow& f, void* at);

// Reads an array of any length; the callback has to consume exactly one element per call. An empty
// array succeeds without calling it. What earlier calls collected stays with the caller, who must
// clean it up when this fails.
template <class Element>
Result read_list(fj::PullReader& r, Element&& element) {
  if (r.peek() != '[') return Failure(invalid_type(r, "a sequence"));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    if (auto e = element(); !e) return e;
  }
  r.bump();
  r.leave();
  return {};
}

// A fixed array of `count` elements: [a, b] for a parent pair, 16 bytes for an instance id.
template <class Element>
Result read_fixed(fj::PullReader& r, Mode mode, std::size_t count, std::string_view expecting,
                  Element&& element) {
  // The callback receives the index and writes straight into the target, so a failure can leave
  // the first elements filled. That does no harm for the kinds used here, which own no heap
  // memory. A pair with one element fails with "invalid length 1, expected an array of length 2".
  if (r.peek() != '[') return Failure(invalid_type(r, expecting));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more)
      return Failure(detail::close_and_place(r,
                                             fj::JsonError{"invalid length " + std::to_string(i) +
                                                           ", expected " + std::string(expecting)},
                                             ']'));
    if (auto e = element(i); !e) return e;
  }
  // Surplus elements are found only here, after the expected ones were read, so a bad element is
  // reported ahead of a wrong length.
  if (auto e = detail::end_array(r, mode, count); !e)
    return Failure(detail::close_and_place(r, e.error(), ']'));
  return {};
}

Result read_tagged_payload(fj::PullReader& r, std::size_t index, base::VornMetadataValue& out) {
  using K = base::VornMetadataKind;
  // Built in a local and copied to out at the very end, so a failed payload leaves out untouched.
  // The text and binary cases allocate as their last step, which means that the early returns have
  // nothing to free.
  base::VornMetadataValue v;
  // The case numbers are positions in kTaggedSet.names; reordering that table means reordering
  // these cases too.
  switch (index) {
    case 0: {
      v.kind = K::Address;
      if (auto e = read_address(r, v.address.data()); !e) return e;
      break;
    }
    case 1: {
      auto b = read_bool(r);
      if (!b) return Failure(b.error());
      v.kind = K::Boolean;
      v.boolean = *b;
      break;
    }
    case 2: {
      auto s = read_text(r);
      if (!s) return Failure(s.error());
      auto bytes = decode_base64(*s);
      // The base64 decoder knows nothing of the reader and returns plain text, which is turned
      // into a reader error here.
      if (!bytes) return Failure(r.error(bytes.error()));
      v.kind = K::Binary;
      v.binary = base::vorn_bytes_from(bytes->data(), bytes->size());
      break;
    }
    case 3: {
      v.kind = K::Context;
      if (auto e = read_hex(r, v.context.data(), 16); !e) return e;
      break;
    }
    case 4: {
      v.kind = K::Hash;
      if (auto e = read_hex(r, v.hash.data(), 32); !e) return e;
      break;
    }
    case 5: {
      auto n = read_unsigned(r, "u64", UINT64_MAX);
      if (!n) return Failure(n.error());
      v.kind = K::Numeric;
      v.numeric = *n;
      break;
    }
    default: {
      auto s = read_text(r);
      if (!s) return Failure(s.error());
      v.kind = K::String;
      v.string = base::vorn_text_from(*s);
    }
  }
  out = v;
  return {};
}

// Reads one value into the storage at, whose type must match f.kind, since the casts check
// nothing. If it fails, no heap memory stays behind in that field: lists clean up their partial
// items, and nested records and tagged values do so themselves. read_record depends on this, as it
// releases only fields that were read completely.
Result read_field(fj::PullReader& r, Mode mode, const FieldRow& f, void* at) {
  switch (f.kind) {
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::Usize: {
      // The limit keeps the narrowing casts below exact: 300 for a U8 field is refused here
      // instead of being stored as 44.
      const std::uint64_t max = f.kind == Kind::U8    ? 0xFF
                                : f.kind == Kind::U16 ? 0xFFFF
                                : f.kind == Kind::U32 ? 0xFFFFFFFF
                                                      : UINT64_MAX;
      auto n = read_unsigned(r, kind_name(f.kind), max);
      if (!n) return Failure(n.error());
      if (f.kind == Kind::U8) *static_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(*n);
      if (f.kind == Kind::U16) *static_cast<std::uint16_t*>(at) = static_cast<std::uint16_t>(*n);
      if (f.kind == Kind::U32) *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(*n);
      if (f.kind == Kind::U64 || f.kind == Kind::Usize) *static_cast<std::uint64_t*>(at) = *n;
      return {};
    }
    case Kind::I32: {
      auto n = read_signed(r, "i32", INT32_MIN, INT32_MAX);
      if (!n) return Failure(n.error());
      *static_cast<std::int32_t*>(at) = static_cast<std::int32_t>(*n);
      return {};
    }
    case Kind::I64: {
      auto n = read_signed(r, "i64", INT64_MIN, INT64_MAX);
      if (!n) return Failure(n.error());
      *static_cast<std::int64_t*>(at) = *n;
      return {};
    }
    // Stored as a whole byte, 1 or 0; write_field takes any non-zero byte as true.
    case Kind::Bool: {
      auto b = read_bool(r);
      if (!b) return Failure(b.error());
      *static_cast<std::uint8_t*>(at) = *b ? 1 : 0;
      return {};
    }
    case Kind::Text: {
      auto s = read_text(r);
      if (!s) return Failure(s.error());
      *static_cast<base::VornText*>(at) = base::vorn_text_from(*s);
      return {};
    }
    case Kind::Hash:
      return read_hex(r, static_cast<std::uint8_t*>(at), 32);
    case Kind::Id:
      return read_hex(r, static_cast<std::uint8_t*>(at), 16);
    case Kind::Address:
      return read_address(r, static_cast<std::uint8_t*>(at));
    case Kind::ParentPair: {
      auto* pair = static_cast<std::array<base::VornHash32, 2>*>(at);
      return read_fixed(r, mode, 2, "an array of length 2",
                        [&](std::size_t i) { return read_hex(r, (*pair)[i].data(), 32); });
    }
    case Kind::Bytes16: {
      auto* bytes = static_cast<std::array<std::uint8_t, 16>*>(at);
      return read_fixed(r, mode, 16, "an array of length 16", [&](std::size_t i) -> Result {
        auto n = read_unsigned(r, "u8", 0xFF);
        if (!n) return Failure(n.error());
        (*bytes)[i] = static_cast<std::uint8_t>(*n);
        return {};
      });
    }
    case Kind::TextList: {
      std::vector<base::VornText> items;
      auto done = read_list(r, [&]() -> Result {
        auto s = read_text(r);
        if (!s) return Failure(s.error());
        items.push_back(base::vorn_text_from(*s));
        return {};
      });
      if (!done) {
        // Destroying the vector gives back its own storage but not the texts its items refer to,
        // so these are released one by one.
        for (auto& t : items) base::vorn_text_release(t);
        return done;
      }
      *static_cast<base::VornArray<base::VornText>*>(at) =
          base::vorn_array_from_vec(std::move(items));
      return {};
    }
    case Kind::ByteList: {
      std::vector<std::uint8_t> items;
      auto done = read_list(r, [&]() -> Result {
        auto n = read_unsigned(r, "u8", 0xFF);
        if (!n) return Failure(n.error());
        items.push_back(static_cast<std::uint8_t>(*n));
        return {};
      });
      if (!done) return done;
      *static_cast<base::VornArray<std::uint8_t>*>(at) =
          base::vorn_array_from_vec(std::move(items));
      return {};
    }
    case Kind::RecordList: {
      // The element type is known only through the row, so records are built side by side in a
      // byte buffer, the third one starting at 2 * row.size. Growing the buffer moves earlier
      // records byte by byte, so a record type must not hold pointers into itself.
      const RecordRow& row = *f.nested();
      std::vector<std::byte> raw;
      std::size_t count = 0;
      auto done = read_list(r, [&]() -> Result {
        raw.resize((count + 1) * row.size);
        if (auto e = read_record(r, mode, row, raw.data() + count * row.size); !e) return e;
        // Counted only after success. The clean-up below then covers the complete records, while
        // the one that failed has already been released by read_record.
        ++count;
        return {};
      });
      if (!done) {
        for (std::size_t i = 0; i < count; ++i) release_record_at(row, raw.data() + i * row.size);
        return done;
      }
      // From here the list owns whatever the records refer to; raw goes away without releasing
      // their fields.
      f.list_from(at, raw.data(), count);
      return {};
    }
    case Kind::Record:
      return read_record(r, mode, *f.nested(), at);
    case Kind::ValueSet: {
      // The name is stored as its index in the value set, which write_field turns back into text.
      auto index = detail::read_name(r, mode, f.values->names);
      if (!index) return Failure(index.error());
      *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(*index);
      return {};
    }
    case Kind::Tagged:
      return read_tagged(r, mode, *static_cast<base::VornMetadataValue*>(at));
    case Kind::ByteView:
      return Failure(r.error(std::string(kBorrowedView)));
  }
  return {};
}

std::string length_text(const RecordRow& row) {
  return "struct " + std::string(row.name) + " with " + std::to_string(row.fields.size()) +
         (row.fields.size() == 1 ? " element" : " elements");
}

// Expects the opening brace to be consumed and entered. Bit i of set records that field i has been
// stored; the caller needs these bits to know what to release, so they must be right on failure
// too. Keys may come in any order.
Result read_object(fj::PullReader& r, Mode mode, const RecordRow& row, void* out,
                   std::uint64_t& set) {
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return Failure(key.error());
    std::size_t i = 0;
    while (i < row.fields.size() && row.fields[i].key != *key) ++i;
    // Only known fields are checked for duplicates. Unknown keys have no bit, so they may repeat,
    // and their values are skipped.
    if (i < row.fields.size() && (set >> i & 1)) {
      std::string message = "duplicate field `" + std::string(*key) + "`";
      r.peek();
      return Failure(r.error(std::move(message)));
    }
    if (auto e = r.read_colon(); !e) return e;
    if (i == row.fields.size()) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const FieldRow& f = row.fields[i];
    if (auto e = read_field(r, mode, f, f.at(out)); !e) return e;
    // Set after the read and not before, since a field that failed owns nothing and must not be
    // released by read_record.
    set |= std::uint64_t{1} << i;
  }
  // A borrowed view never decodes: absent, it fails once the other fields are all there.
  for (std::size_t i = 0; i < row.fields.size(); ++i) {
    // Goes through the table in order, so with several fields missing the first one in the row is
    // named, whatever the order of the input.
    if (row.fields[i].required && !(set >> i & 1) && row.fields[i].kind != Kind::ByteView)
      return Failure(detail::close_and_place(
          r, {"missing field `" + std::string(row.fields[i].key) + "`"}, '}'));
  }
  for (std::size_t i = 0; i < row.fields.size(); ++i) {
    if (row.fields[i].kind == Kind::ByteView && !(set >> i & 1))
      return Failure(detail::close_and_place(r, {std::string(kBorrowedView)}, '}'));
  }
  r.bump();
  r.leave();
  return {};
}

// Fills fields by position, in table order. If the input ends at a required field, the error gives
// the number of elements found: two values for a record of three required fields give "invalid
// length 2", followed by the struct's name and size. Ending at a field that isn't required stops
// the reading, and that field keeps its initial value.
Result read_array(fj::PullReader& r, Mode mode, const RecordRow& row, void* out,
                  std::uint64_t& set) {
  bool first = true;
  std::size_t read = 0;
  for (std::size_t i = 0; i < row.fields.size(); ++i) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more) {
      if (row.fields[i].required)
        return Failure(detail::close_and_place(
            r, {"invalid length " + std::to_string(i) + ", expected " + length_text(row)}, ']'));
      break;
    }
    const FieldRow& f = row.fields[i];
    if (auto e = read_field(r, mode, f, f.at(out)); !e) return e;
    set |= std::uint64_t{1} << i;
    ++read;
  }
  // Passes the number of elements really read, which is below the field count when the array ended
  // early.
  if (auto e = detail::end_array(r, mode, read); !e)
    return Failure(detail::close_and_place(r, e.error(), ']'));
  return {};
}

}  // namespace

std::expected<void, fj::JsonError> read_record(fj::PullReader& r, Mode mode, const RecordRow& row,
                                               void* out) {
  // Initialises first, so that absent optional fields have their defaults and out is in a known
  // state on each return. Nothing is released beforehand, so out must not own memory when it comes
  // in.
  row.init(out);
  auto c = r.peek();
  if (!c || (*c != '{' && *c != '['))
    return Failure(invalid_type(r, "struct " + std::string(row.name)));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  // One bit per field, which limits a row to 64 fields; a larger shift would be undefined.
  std::uint64_t set = 0;
  Result done =
      *c == '{' ? read_object(r, mode, row, out, set) : read_array(r, mode, row, out, set);
  if (!done) {
    // Releases just the fields that were stored, then initialises again, so the caller gets back a
    // record that owns nothing and needs no clean-up.
    for (std::size_t i = 0; i < row.fields.size(); ++i)
      if (set >> i & 1) release_field(row.fields[i], row.fields[i].at(out));
    row.init(out);
  }
  return done;
}

std::expected<void, fj::JsonError> read_tagged(fj::PullReader& r, Mode mode,
                                               base::VornMetadataValue& out) {
  static constexpr detail::Adjacent kSpec{kTaggedSet.names, "adjacently tagged enum Tagged"};
  out = base::VornMetadataValue{};
  base::VornMetadataValue value;
  // The payload is read from the reader handed to the callback, which need not be r, and goes to a
  // local first. out keeps its default value unless the whole tagged object succeeds.
  auto done = detail::read_adjacent(r, mode, kSpec, [&](fj::PullReader& from, Mode, std::size_t i) {
    base::vorn_metadata_value_release(value);
    return read_tagged_payload(from, i, value);
  });
  if (!done) {
    base::vorn_metadata_value_release(value);
    return Failure(done.error());
  }
  // A plain copy that hands over ownership: value is not released afterwards, because out now
  // refers to the same memory.
  out = value;
  return {};
}

// Initialising after the release leaves a record that owns nothing and can be filled again.
void release_by_row(const RecordRow& row, void* record) noexcept {
  release_record_at(row, record);
  row.init(record);
}

// Decodes a text that must hold one record and nothing after it. On failure out is back in its
// initial state and the error is a finished message, so the caller has nothing to release.
std::expected<void, DecodeError> decode_record_text(std::string_view json, const RecordRow& row,
                                                    void* out, Mode mode) {
  fj::PullReader r(json);
  auto done = read_record(r, mode, row, out);
  if (done) {
    done = r.end_of_text();
    // The record itself decoded well here, so read_record has not cleaned it up; without this
    // call, trailing text would leak its fields.
    if (!done) release_by_row(row, out);
  }
  if (!done) return std::unexpected(DecodeError{r.text(r.place(done.error()))});
  return {};
}

// Writing.

namespace {

using WriteResult = std::expected<void, JsonWriteError>;

// A hash (32 bytes) or an id (16 bytes) in lower-case hex.
void write_hex(JsonWriter& out, const std::uint8_t* bytes, std::size_t n) {
  // The counterpart of read_hex, with the same rule that n is 32 or 16.
  std::string text;
  if (n == 32) {
    es::Hash h;
    std::memcpy(h.bytes.data(), bytes, 32);
    es::write_hash_hex(h, text);
  } else {
    es::Context c;
    std::memcpy(c.bytes.data(), bytes, 16);
    es::write_context_hex(c, text);
  }
  (void)out.string(text);
}

void write_address_text(JsonWriter& out, const std::uint8_t* bytes) {
  es::Address a;
  std::memcpy(a.hash.bytes.data(), bytes, 32);
  std::memcpy(a.context.bytes.data(), bytes + 32, 16);
  (void)out.string(es::address_to_text(a));
}

// Reads the same storage types that read_field stores. When an error is returned, arrays and
// objects already begun stay open in out, so the text written so far is not valid JSON and has to
// be discarded.
WriteResult write_field(JsonWriter& out, const FieldRow& f, const void* at) {
  switch (f.kind) {
    case Kind::U8:
      out.number(std::uint64_t{*static_cast<const std::uint8_t*>(at)});
      break;
    case Kind::U16:
      out.number(std::uint64_t{*static_cast<const std::uint16_t*>(at)});
      break;
    case Kind::U32:
      out.number(std::uint64_t{*static_cast<const std::uint32_t*>(at)});
      break;
    case Kind::U64:
    case Kind::Usize:
      out.number(*static_cast<const std::uint64_t*>(at));
      break;
    case Kind::I32:
      out.number(std::int64_t{*static_cast<const std::int32_t*>(at)});
      break;
    case Kind::I64:
      out.number(*static_cast<const std::int64_t*>(at));
      break;
    case Kind::Bool:
      out.boolean(*static_cast<const std::uint8_t*>(at) != 0);
      break;
    case Kind::Text:
      return out.string(static_cast<const base::VornText*>(at)->view());
    case Kind::Hash:
      write_hex(out, static_cast<const std::uint8_t*>(at), 32);
      break;
    case Kind::Id:
      write_hex(out, static_cast<const std::uint8_t*>(at), 16);
      break;
    case Kind::Address:
      write_address_text(out, static_cast<const std::uint8_t*>(at));
      break;
    case Kind::ParentPair: {
      const auto& pair = *static_cast<const std::array<base::VornHash32, 2>*>(at);
      out.begin_array();
      write_hex(out, pair[0].data(), 32);
      write_hex(out, pair[1].data(), 32);
      out.end_array();
      break;
    }
    case Kind::Bytes16: {
      out.begin_array();
      for (std::uint8_t b : *static_cast<const std::array<std::uint8_t, 16>*>(at))
        out.number(std::uint64_t{b});
      out.end_array();
      break;
    }
    case Kind::TextList: {
      out.begin_array();
      for (const auto& t : static_cast<const base::VornArray<base::VornText>*>(at)->span())
        if (auto r = out.string(t.view()); !r) return r;
      out.end_array();
      break;
    }
    case Kind::ByteList: {
      out.begin_array();
      for (std::uint8_t b : static_cast<const base::VornArray<std::uint8_t>*>(at)->span())
        out.number(std::uint64_t{b});
      out.end_array();
      break;
    }
    case Kind::RecordList: {
      const RecordRow& row = *f.nested();
      // list_elements takes a mutable pointer, hence the cast; the elements are only read.
      auto elements = f.list_elements(const_cast<void*>(at));
      out.begin_array();
      for (std::size_t i = 0; i < elements.size(); i += row.size)
        if (auto r = write_record(out, row, elements.data() + i); !r) return r;
      out.end_array();
      break;
    }
    case Kind::Record:
      return write_record(out, *f.nested(), at);
    case Kind::ValueSet: {
      // The number comes from memory and may be out of range, so it is checked before it is used
      // as an index. A set of three names accepts 0 to 2.
      const std::uint32_t v = *static_cast<const std::uint32_t*>(at);
      if (v >= f.values->names.size())
        return std::unexpected(JsonWriteError{"value " + std::to_string(v) + " of `" +
                                              std::string(f.key) + "` is outside its set"});
      return out.string(f.values->names[v]);
    }
    case Kind::Tagged:
      return write_tagged(out, *static_cast<const base::VornMetadataValue*>(at));
    case Kind::ByteView:
      return std::unexpected(JsonWriteError{"a borrowed byte view cannot be serialized"});
  }
  return {};
}

}  // namespace

// Writes all fields in table order, including those that are optional when reading, so the output
// names each field even if it has its default value.
std::expected<void, JsonWriteError> write_record(JsonWriter& out, const RecordRow& row,
                                                 const void* record) {
  out.begin_object();
  for (const FieldRow& f : row.fields) {
    out.plain_key(f.key);
    if (auto r = write_field(out, f, f.at(const_cast<void*>(record))); !r) return r;
  }
  out.end_object();
  return {};
}

std::expected<void, JsonWriteError> write_tagged(JsonWriter& out,
                                                 const base::VornMetadataValue& v) {
  using K = base::VornMetadataKind;
  // A copied value is written just like a binary one, so after a round trip it comes back as
  // Binary.
  const K kind = v.kind == K::Copied ? K::Binary : v.kind;
  const auto& names = es::WireNames<es::VornMetadataValueKind>::names;
  // Checked before the object is begun, so an unknown kind adds nothing to out.
  if (static_cast<std::size_t>(kind) >= names.size())
    return std::unexpected(JsonWriteError{"metadata value of an unknown kind"});
  out.begin_object();
  out.key("tagName");
  (void)out.string(names[static_cast<std::size_t>(kind)]);
  out.key("data");
  switch (kind) {
    case K::Address:
      write_address_text(out, v.address.data());
      break;
    case K::Boolean:
      out.boolean(v.boolean);
      break;
    case K::Binary:
      (void)out.string(facilities::text::base64_encode(
          std::span<const std::uint8_t>(v.binary.data, v.binary.len)));
      break;
    case K::Context:
      write_hex(out, v.context.data(), 16);
      break;
    case K::Hash:
      write_hex(out, v.hash.data(), 32);
      break;
    case K::Numeric:
      out.number(v.numeric);
      break;
    // Takes the kinds without a case of their own and writes them as text; this is the only
    // payload here whose write error is passed on.
    default:
      if (auto r = out.string(v.string.view()); !r) return r;
  }
  out.end_object();
  return {};
}

namespace detail {

// The functions behind this and the next two wrappers are local to this source file; the wrappers
// make them callable from elsewhere without a second copy of the parsing rules.
std::expected<void, fj::JsonError> read_hex_bytes(fj::PullReader& r, std::uint8_t* out,
                                                  std::size_t n) {
  return read_hex(r, out, n);
}
std::expected<void, fj::JsonError> read_address_bytes(fj::PullReader& r, std::uint8_t* out) {
  return read_address(r, out);
}
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_text(std::string_view text) {
  return decode_base64(text);
}

std::expected<std::int32_t, fj::JsonError> read_i32(fj::PullReader& r) {
  auto n = read_signed(r, "i32", INT32_MIN, INT32_MAX);
  if (!n) return Failure(n.error());
  // The cast loses nothing, because read_signed has already limited the value to the i32 range.
  return static_cast<std::int32_t>(*n);
}

}  // namespace detail

}  // namespace vorn::event
