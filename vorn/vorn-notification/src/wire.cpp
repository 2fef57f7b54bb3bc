/*
 * Decodes the protobuf bytes of a notification event into the plain Event struct, writes the
 * subscribe request, and renders an Event as debug text. decode_event walks the top-level fields
 * with for_each_field, and take_message hands a nested body to its own decode function, which
 * walks it the same way. A field handler returns true when it consumed the field, false for a
 * field number it doesn't know, and a DecodeError to stop the walk. Decoders write into an
 * existing target, so a singular message field that occurs twice is merged.
 */
#include "vorn-notification/wire.hpp"

#include <cstdio>

#include "vorn-transport/storage_wire.hpp"

namespace vorn::notification {

namespace sw = vorn::transport::storage_wire;
using transport::DecodeError;
using transport::for_each_field;
using transport::in_field;
using transport::len_field;
using transport::varint_field;
using transport::WireReader;
using transport::WireType;
using Handled = std::expected<bool, DecodeError>;

// An empty repository is left out, as proto3 does with a bytes field at its default, so the
// message is then zero bytes long. Sixteen bytes give 0a 10 and then the bytes, 18 in total, the
// same as the generated class writes.
std::string encode_subscribe_request(std::string_view repository) {
  std::string out;
  if (!repository.empty()) sw::put_len_field(out, 1, repository);
  return out;
}

namespace {

// Reads a length-delimited field into `into` (replacing it).
Handled take_len(WireReader& r, WireType wire, std::string_view message, std::string_view name,
                 bool utf8, std::string& into) {
  // The wire type goes along so that a known field number with the wrong type is an error and not
  // a skipped field: 08 01, an Event.id sent as a varint, fails here.
  auto v = len_field(r, wire, message, name, utf8);
  if (!v) return std::unexpected(v.error());
  // The bytes are copied, so the decoded event doesn't depend on the input buffer. Replacing gives
  // the protobuf rule that the last occurrence of a singular field wins.
  into.assign(*v);
  return true;
}

// A nested message field, merged into `into` by `decode_into`.
template <class T, class Decode>
Handled take_message(WireReader& r, WireType wire, std::string_view message, std::string_view name,
                     T& into, Decode decode_into) {
  // The body is a nested message and not text, so no UTF-8 check is asked for here; the inner
  // decoder asks for it on its own text fields.
  auto v = len_field(r, wire, message, name, false);
  if (!v) return std::unexpected(v.error());
  // On failure `into` may already hold the fields read before the bad one. That is harmless
  // because the error travels up to decode_event, which returns it in place of the event.
  if (auto ok = decode_into(*v, into); !ok)
    return std::unexpected(in_field(ok.error(), message, name));
  return true;
}

std::expected<void, DecodeError> decode_timestamp(std::string_view bytes, Timestamp& t) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1 || field == 2) {
      auto v = varint_field(r, wire, "Timestamp", field == 1 ? "seconds" : "nanos");
      if (!v) return std::unexpected(v.error());
      // A negative int32 is sent sign-extended to 64 bits, so nanos of -5 arrives as
      // 0xfffffffffffffffb. Narrowing to 32 bits first leaves 0xfffffffb, which reads as -5 again.
      // Neither value is checked against a range.
      if (field == 1)
        t.seconds = static_cast<std::int64_t>(*v);
      else
        t.nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      return true;
    }
    return false;
  });
}

// The packed value stays raw bytes and is not unpacked by its type; type_url is text and must be
// valid UTF-8.
std::expected<void, DecodeError> decode_any(std::string_view bytes, AnyPayload& a) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, "Any", "type_url", true, a.type_url);
    if (field == 2) return take_len(r, wire, "Any", "value", false, a.value);
    return false;
  });
}

std::expected<void, DecodeError> decode_address(std::string_view bytes, WireAddress& a) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, "Address", "hash", false, a.hash);
    if (field == 2) return take_len(r, wire, "Address", "context", false, a.context);
    return false;
  });
}

std::expected<void, DecodeError> decode_resource(std::string_view bytes, Resource& res) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, "Resource", "branch", false, res.branch);
    if (field == 2) return take_len(r, wire, "Resource", "hash", false, res.hash);
    if (field == 3) return take_len(r, wire, "Resource", "description", true, res.description);
    return false;
  });
}

std::expected<void, DecodeError> decode_extension(std::string_view bytes, ExtensionEvent& e) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, "ExtensionEvent", "type", true, e.type);
    if (field == 2) {
      // The payload is created before its body is read, so one of zero length still counts as
      // present. A second payload field finds the first one here and merges into it.
      if (!e.payload) e.payload.emplace();
      return take_message(r, wire, "ExtensionEvent", "payload", *e.payload, decode_any);
    }
    return false;
  });
}

std::expected<void, DecodeError> decode_pushed(std::string_view bytes, BranchPushed& p) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    switch (field) {
      case 1:
        return take_len(r, wire, "BranchPushed", "revision", false, p.revision);
      case 2: {
        auto v = varint_field(r, wire, "BranchPushed", "revision_number");
        if (!v) return std::unexpected(v.error());
        p.revision_number = *v;
        return true;
      }
      case 3:
        return take_len(r, wire, "BranchPushed", "branch", false, p.branch);
      case 4:
        return take_len(r, wire, "BranchPushed", "user_id", true, p.user_id);
      default:
        return false;
    }
  });
}

// Locked and unlocked events share one layout, so one template serves both. The name argument
// matters only for error text, which must say which of the two messages was bad.
template <class Locks>
std::expected<void, DecodeError> decode_locks(std::string_view bytes, Locks& l,
                                              std::string_view name) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, name, "user_id", true, l.user_id);
    if (field == 2) {
      // A repeated field appends where a singular one merges, so each occurrence starts from a
      // fresh Resource. It joins the list only after it decoded fully, and the list keeps wire
      // order.
      Resource res;
      auto got = take_message(r, wire, name, "resources", res, decode_resource);
      if (got) l.resources.push_back(std::move(res));
      return got;
    }
    return false;
  });
}

// Serves the two messages whose one known field is a branch; as with the locks, the name is there
// for the errors.
template <class Branch>
std::expected<void, DecodeError> decode_branch_only(std::string_view bytes, Branch& b,
                                                    std::string_view name) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) return take_len(r, wire, name, "branch", false, b.branch);
    return false;
  });
}

std::expected<void, DecodeError> decode_obliterate(std::string_view bytes, Obliterate& o) {
  return for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
    if (field == 1) {
      // Created before decoding for the same reason as the extension payload: presence is kept
      // apart from content, and the debug text prints None or Some accordingly.
      if (!o.address) o.address.emplace();
      return take_message(r, wire, "Obliterate", "address", *o.address, decode_address);
    }
    if (field == 2) return take_len(r, wire, "Obliterate", "repository", false, o.repository);
    return false;
  });
}

// Indexed by the variant index of EventKind, which is the field number minus 3: field 6 is index
// 3, ResourceLocked. Slot 0 belongs to the monostate, which has no field. The names label errors,
// so their order must follow the variant's.
constexpr std::string_view kAlternativeFields[] = {"",
                                                   "Other",
                                                   "BranchPushed",
                                                   "ResourceLocked",
                                                   "ResourceUnlocked",
                                                   "BranchDeleted",
                                                   "BranchCreated",
                                                   "Obliterate"};

// The oneof alternative of field `field` (4..10): kept when it is already the current one (a
// repeat merges), else a fresh one.
template <std::size_t I>
auto& alternative(EventKind& kind) {
  // Emplacing destroys the alternative held before, so when different ones occur the last on the
  // wire wins. This happens before the body is read, so a zero-length body such as 4a 00 still
  // selects BranchCreated.
  if (kind.index() != I) kind.template emplace<I>();
  return std::get<I>(kind);
}

}  // namespace

// Input without fields gives a default Event whose kind is the monostate. The first error ends the
// walk and the partly filled event is dropped, so a caller gets a whole event or a DecodeError.
std::expected<Event, DecodeError> decode_event(std::string_view bytes) {
  Event e;
  auto ok =
      for_each_field(bytes, [&](std::uint32_t field, WireType wire, WireReader& r) -> Handled {
        switch (field) {
          case 1:
            return take_len(r, wire, "Event", "id", true, e.id);
          case 2:
            if (!e.time) e.time.emplace();
            return take_message(r, wire, "Event", "time", *e.time, decode_timestamp);
          case 3:
            return take_len(r, wire, "Event", "repository", false, e.repository);
          case 4:
            return take_message(r, wire, "Event", kAlternativeFields[1], alternative<1>(e.event),
                                decode_extension);
          case 5:
            return take_message(r, wire, "Event", kAlternativeFields[2], alternative<2>(e.event),
                                decode_pushed);
          case 6:
            // take_message calls its decoder with two arguments, so the lambda supplies the third,
            // the message name.
            return take_message(r, wire, "Event", kAlternativeFields[3], alternative<3>(e.event),
                                [](std::string_view b, ResourceLocked& l) {
                                  return decode_locks(b, l, "ResourceLocked");
                                });
          case 7:
            return take_message(r, wire, "Event", kAlternativeFields[4], alternative<4>(e.event),
                                [](std::string_view b, ResourceUnlocked& l) {
                                  return decode_locks(b, l, "ResourceUnlocked");
                                });
          case 8:
            return take_message(r, wire, "Event", kAlternativeFields[5], alternative<5>(e.event),
                                [](std::string_view b, BranchDeleted& d) {
                                  return decode_branch_only(b, d, "BranchDeleted");
                                });
          case 9:
            return take_message(r, wire, "Event", kAlternativeFields[6], alternative<6>(e.event),
                                [](std::string_view b, BranchCreated& c) {
                                  return decode_branch_only(b, c, "BranchCreated");
                                });
          case 10:
            return take_message(r, wire, "Event", kAlternativeFields[7], alternative<7>(e.event),
                                decode_obliterate);
          default:
            return false;
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return e;
}

namespace {

// Byte strings as literals: printable ASCII as is (quote and backslash escaped), the rest
// as \xNN.
std::string bytes_literal(std::string_view b) {
  std::string out = "b\"";
  // Read as unsigned char so that bytes from 0x80 up compare and print as 128 to 255. A signed
  // char would be sign-extended in the call to snprintf, and 0xff would come out as ffffffff, cut
  // to fit the buffer.
  for (unsigned char c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Five chars hold the backslash, the x, two hex digits and the terminating NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Escapes just the quote, the backslash and the newline; other control characters pass through.
// Working byte by byte doesn't harm UTF-8, since the bytes of a multi-byte character are all 0x80
// or above and match none of the three.
std::string text_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string resources_text(const std::vector<Resource>& resources) {
  std::string out = "[";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (i) out += ", ";
    const auto& r = resources[i];
    out += "Resource { branch: " + bytes_literal(r.branch) + ", hash: " + bytes_literal(r.hash) +
           ", description: " + text_literal(r.description) + " }";
  }
  return out + "]";
}

// Visitor for EventKind with one overload per alternative; std::visit won't compile if an
// alternative is added without one. The text has the shape of Rust's Debug output, with Some and
// None for optional parts.
struct KindText {
  std::string operator()(std::monostate) const { return "None"; }
  std::string operator()(const ExtensionEvent& e) const {
    std::string payload = "None";
    if (e.payload)
      payload = "Some(Any { type_url: " + text_literal(e.payload->type_url) +
                ", value: " + bytes_literal(e.payload->value) + " })";
    // In Rust `type` is a keyword, so a field of that name is written as the raw identifier
    // r#type.
    return "Some(Other(ExtensionEvent { r#type: " + text_literal(e.type) + ", payload: " + payload +
           " }))";
  }
  std::string operator()(const BranchPushed& p) const {
    return "Some(BranchPushed(BranchPushed { revision: " + bytes_literal(p.revision) +
           ", revision_number: " + std::to_string(p.revision_number) +
           ", branch: " + bytes_literal(p.branch) + ", user_id: " + text_literal(p.user_id) +
           " }))";
  }
  std::string operator()(const ResourceLocked& l) const {
    return "Some(ResourceLocked(ResourceLocked { user_id: " + text_literal(l.user_id) +
           ", resources: " + resources_text(l.resources) + " }))";
  }
  std::string operator()(const ResourceUnlocked& l) const {
    return "Some(ResourceUnlocked(ResourceUnlocked { user_id: " + text_literal(l.user_id) +
           ", resources: " + resources_text(l.resources) + " }))";
  }
  std::string operator()(const BranchDeleted& d) const {
    return "Some(BranchDeleted(BranchDeleted { branch: " + bytes_literal(d.branch) + " }))";
  }
  std::string operator()(const BranchCreated& c) const {
    return "Some(BranchCreated(BranchCreated { branch: " + bytes_literal(c.branch) + " }))";
  }
  std::string operator()(const Obliterate& o) const {
    std::string address = "None";
    if (o.address)
      address = "Some(Address { hash: " + bytes_literal(o.address->hash) +
                ", context: " + bytes_literal(o.address->context) + " })";
    return "Some(Obliterate(Obliterate { address: " + address +
           ", repository: " + bytes_literal(o.repository) + " }))";
  }
};

}  // namespace

// The wire test compares this text character by character, so a change of spacing, field order or
// escaping shows up there.
std::string event_debug_text(const Event& event) {
  std::string time = "None";
  if (event.time)
    time = "Some(Timestamp { seconds: " + std::to_string(event.time->seconds) +
           ", nanos: " + std::to_string(event.time->nanos) + " })";
  return "Event { id: " + text_literal(event.id) + ", time: " + time +
         ", repository: " + bytes_literal(event.repository) +
         ", event: " + std::visit(KindText{}, event.event) + " }";
}

}  // namespace vorn::notification
