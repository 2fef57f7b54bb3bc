/*
 * Implements the traced error value: building it, narrowing it to a set's kinds, and printing its
 * Display and Debug forms. Each factory fills one heap block with a kind, the payload fields that
 * kind uses and a first trace entry. The printing methods then look up the kind's payload shape
 * and read the matching fields, so kind and payload must be set together. Narrowing to a set that
 * lacks the kind wraps the old block as the source of a new Internal block, which takes over the
 * trace. Debug output is assembled from nested builder callbacks.
 */
#include "vorn-error-set/traced_error.hpp"

#include "debug_builder.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/debug_text.hpp"

namespace vorn::error_set {

// One block serves every kind. Fields that the current kind does not use stay at their defaults,
// and the kind alone decides which ones are read.
struct TracedError::Rep {
  Kind kind = Kind::Internal;
  std::string text;
  // AddressNotFound uses all 48 bytes, PayloadNotFound the hash.
  Address address{};
  // Order is node, expected parent, actual parent; make_hierarchy, payload, display and
  // debug_inner all rely on it.
  std::array<std::uint32_t, 3> nodes{};
  SharedSource source;
  Trace trace;
};

namespace {

// source() returns a reference, so kinds without a source need a null pointer object that outlives
// the call.
const SharedSource kNoSource;

// A catalogue kind that a set on the way lacked, carried as an Internal's source: it keeps
// the kind's Display, Debug and type identity.
class KindSource final : public ErrorSource {
 public:
  explicit KindSource(TracedError value) : value_(std::move(value)) {}
  void display(std::string& out) const override { value_.display(out); }
  void debug(std::string& out, bool alternate) const override {
    value_.debug_inner(out, alternate);
  }
  // Reports the type id of the carried kind rather than one for KindSource, so an identity check
  // sees the original kind.
  TypeId type_id() const override { return kind_type_id(value_.kind()); }

 private:
  TracedError value_;
};

void append_location(std::string& out, const Location& location, bool alternate) {
  DebugStruct s(out, "Location", alternate);
  s.field("file", [&](std::string& o, bool) { append_debug_string(o, location.file); });
  s.field("line", [&](std::string& o, bool) { o += std::to_string(location.line); });
  s.field("column", [&](std::string& o, bool) { o += std::to_string(location.column); });
  // Prints None, or the text as Some("reading x"). The flag passed in must go on to the nested
  // tuple so that it follows the same layout.
  s.field("context", [&](std::string& o, bool alt) {
    if (!location.context) {
      o += "None";
      return;
    }
    DebugTuple t(o, "Some", alt);
    t.field([&](std::string& oo, bool) { append_debug_string(oo, location.context.view()); });
    t.finish();
  });
  s.finish();
}

// Compact form, for one entry: Trace { locations: [Location { file: "a.cpp", line: 3, column: 7,
// context: None }], overflow: false }.
void append_trace(std::string& out, const Trace& trace, bool alternate) {
  DebugStruct s(out, "Trace", alternate);
  s.field("locations", [&](std::string& o, bool alt) {
    DebugList l(o, alt);
    for (const Location& location : trace.locations()) {
      l.entry([&](std::string& oo, bool a) { append_location(oo, location, a); });
    }
    l.finish();
  });
  s.field("overflow", [&](std::string& o, bool) { o += trace.overflow() ? "true" : "false"; });
  s.finish();
}

}  // namespace

// The constructor, moves and destructor are defined here because Rep is incomplete in the header,
// and destroying a unique_ptr's target needs the full type.
TracedError::TracedError(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
TracedError::TracedError(TracedError&&) noexcept = default;
TracedError& TracedError::operator=(TracedError&&) noexcept = default;
TracedError::~TracedError() = default;

// These accessors go straight through rep_, which a move leaves null.
Kind TracedError::kind() const { return rep_->kind; }
const Trace& TracedError::trace() const { return rep_->trace; }
void TracedError::push_location(Location location) { rep_->trace.push(std::move(location)); }

std::string_view TracedError::text() const {
  // The shape test keeps the view empty for kinds without a text field. The view points into the
  // block and ends with it.
  return kind_info(rep_->kind).shape == PayloadShape::Text ? std::string_view(rep_->text)
                                                           : std::string_view();
}

const SharedSource& TracedError::source() const {
  return rep_->kind == Kind::Internal ? rep_->source : kNoSource;
}

// Neither accessor checks the kind. payload() picks one from the shape of K, which is why it
// requires the value to be of kind K.
std::array<std::uint32_t, 3> TracedError::hierarchy() const { return rep_->nodes; }
const Address& TracedError::address() const { return rep_->address; }

namespace {

// Allocates the block into holder and returns a raw pointer so that the factory can set its
// payload in the same statement. The holder keeps ownership, so the pointer must not outlive it.
TracedError::Rep* fresh(std::unique_ptr<TracedError::Rep>& holder, Kind kind, Location first) {
  holder = std::make_unique<TracedError::Rep>();
  holder->kind = kind;
  holder->trace.push(std::move(first));
  return holder.get();
}

}  // namespace

TracedError TracedError::make_unit(Kind kind, Location first) {
  std::unique_ptr<Rep> rep;
  fresh(rep, kind, std::move(first));
  return TracedError(std::move(rep));
}

TracedError TracedError::make_text(Kind kind, std::string text, Location first) {
  std::unique_ptr<Rep> rep;
  fresh(rep, kind, std::move(first))->text = std::move(text);
  return TracedError(std::move(rep));
}

TracedError TracedError::make_hierarchy(std::uint32_t node, std::uint32_t expected_parent,
                                        std::uint32_t actual_parent, Location first) {
  std::unique_ptr<Rep> rep;
  fresh(rep, Kind::InvalidNodeHierarchy, std::move(first))->nodes = {node, expected_parent,
                                                                     actual_parent};
  return TracedError(std::move(rep));
}

TracedError TracedError::make_address(const Address& address, Location first) {
  std::unique_ptr<Rep> rep;
  fresh(rep, Kind::AddressNotFound, std::move(first))->address = address;
  return TracedError(std::move(rep));
}

TracedError TracedError::make_hash(const Hash& hash, Location first) {
  std::unique_ptr<Rep> rep;
  // The hash shares the address field and the context part stays unused; payload() reads it back
  // from the same place.
  fresh(rep, Kind::PayloadNotFound, std::move(first))->address.hash = hash;
  return TracedError(std::move(rep));
}

TracedError TracedError::make_internal(SharedSource source, Location first) {
  std::unique_ptr<Rep> rep;
  fresh(rep, Kind::Internal, std::move(first))->source = std::move(source);
  return TracedError(std::move(rep));
}

TracedError TracedError::retext(Kind kind, std::string text) && {
  // The block is reused: the trace stays where it is.
  rep_->kind = kind;
  // The new text replaces the old one, and the other payload fields are cleared so that nothing of
  // the former kind stays in the reused block. Dropping the source also releases this value's
  // share of it.
  rep_->text = std::move(text);
  rep_->address = Address{};
  rep_->nodes = {};
  rep_->source.reset();
  // Ownership of the block passes to the result, so the object this was called on is left
  // moved-from.
  return TracedError(std::move(rep_));
}

void TracedError::restrict_to(KindMask mask) {
  // An Internal is returned as it is even when the mask lacks that kind, so repeated narrowing
  // never nests one Internal inside another.
  if (rep_->kind == Kind::Internal || mask_has(mask, rep_->kind)) return;
  auto internal = std::make_unique<Rep>();
  internal->kind = Kind::Internal;
  internal->trace = std::move(rep_->trace);
  // Moving a Trace copies its size and overflow mark, so the old block would still count entries
  // whose contents have moved away. The reset leaves it with an empty trace.
  rep_->trace = Trace{};
  // The old block, still holding its kind and payload, becomes the source. Its message now prints
  // after the newest context: a kind that displayed as "m" under the context "reading x" displays
  // as "reading x: m".
  internal->source = std::make_shared<KindSource>(TracedError(std::move(rep_)));
  rep_ = std::move(internal);
}

// Appends to out without clearing it, so callers can build a longer line from several messages.
void TracedError::display(std::string& out) const {
  const Rep& r = *rep_;
  const KindInfo& info = kind_info(r.kind);
  switch (info.shape) {
    case PayloadShape::None:
      out += info.before;
      return;
    case PayloadShape::Text:
      out += info.before;
      out += r.text;
      out += info.after;
      return;
    case PayloadShape::NodeHierarchy:
      out += info.before;
      out += std::to_string(r.nodes[0]);
      out += kNodeHierarchyHasParent;
      // The actual parent is printed before the expected one, unlike the storage order: nodes {7,
      // 3, 5} print as 7, then 5, then 3.
      out += std::to_string(r.nodes[2]);
      out += kNodeHierarchyReachedAs;
      out += std::to_string(r.nodes[1]);
      return;
    case PayloadShape::Address:
      out += info.before;
      write_address(r.address, out);
      return;
    case PayloadShape::Hash:
      out += info.before;
      write_hash_hex(r.address.hash, out);
      return;
    case PayloadShape::Source:
      // The context prefix belongs to Internal alone; other kinds print the same message whatever
      // their trace holds.
      if (const SharedText* context = r.trace.newest_context()) {
        out += context->view();
        out += ": ";
      }
      if (r.source) r.source->display(out);
      return;
  }
}

// Writes the kind and its payload without the trace. KindSource uses it too, so a wrapped kind
// prints the same text as it did before wrapping.
void TracedError::debug_inner(std::string& out, bool alternate) const {
  const Rep& r = *rep_;
  const KindInfo& info = kind_info(r.kind);
  switch (info.shape) {
    case PayloadShape::None:
      out += info.name;
      return;
    case PayloadShape::Text: {
      DebugStruct s(out, info.name, alternate);
      s.field(info.field, [&](std::string& o, bool) { append_debug_string(o, r.text); });
      s.finish();
      return;
    }
    case PayloadShape::NodeHierarchy: {
      DebugStruct s(out, info.name, alternate);
      s.field("node", [&](std::string& o, bool) { o += std::to_string(r.nodes[0]); });
      s.field("expected_parent", [&](std::string& o, bool) { o += std::to_string(r.nodes[1]); });
      s.field("actual_parent", [&](std::string& o, bool) { o += std::to_string(r.nodes[2]); });
      s.finish();
      return;
    }
    case PayloadShape::Address: {
      DebugTuple t(out, info.name, alternate);
      // The address is written as bare hex digits, without the quotes that text fields get.
      t.field([&](std::string& o, bool) { write_address(r.address, o); });
      t.finish();
      return;
    }
    case PayloadShape::Hash: {
      DebugTuple t(out, info.name, alternate);
      t.field([&](std::string& o, bool) { write_hash_hex(r.address.hash, o); });
      t.finish();
      return;
    }
    case PayloadShape::Source: {
      DebugStruct s(out, info.name, alternate);
      s.field("source", [&](std::string& o, bool alt) {
        if (r.source) r.source->debug(o, alt);
      });
      s.finish();
      return;
    }
  }
}

void TracedError::debug(std::string& out, bool alternate, bool as_set_value) const {
  // The layout flag is a parameter because this callable is used both directly and as a tuple
  // field, where the builder supplies the flag. In the alternate layout each builder indents its
  // field's finished text, so nested levels add up to four spaces each.
  auto traced = [&](std::string& o, bool alt) {
    DebugStruct s(o, "Traced", alt);
    s.field("inner", [&](std::string& oo, bool a) { debug_inner(oo, a); });
    s.field("trace", [&](std::string& oo, bool a) { append_trace(oo, rep_->trace, a); });
    s.finish();
  };
  if (!as_set_value) {
    traced(out, alternate);
    return;
  }
  // The outer name is the kind's, so the kind shows twice: once around Traced and once in its
  // inner field.
  DebugTuple t(out, kind_name(rep_->kind), alternate);
  t.field(traced);
  t.finish();
}

// Prints the text quoted and escaped, as in StringError("disk full").
void StringError::debug(std::string& out, bool alternate) const {
  DebugTuple t(out, "StringError", alternate);
  t.field([&](std::string& o, bool) { append_debug_string(o, text_); });
  t.finish();
}

void IoErrorSource::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "IoError", alternate);
  s.field("kind", [&](std::string& o, bool) { o += io::io_error_kind_text(error_.kind()); });
  s.field("code", [&](std::string& o, bool) {
    // An error that did not come from the operating system has no raw code and prints None; a raw
    // code of 2 prints Some(2).
    if (auto code = error_.raw_os_error()) {
      o += "Some(" + std::to_string(*code) + ")";
    } else {
      o += "None";
    }
  });
  s.field("message", [&](std::string& o, bool) { append_debug_string(o, error_.message()); });
  s.finish();
}

}  // namespace vorn::error_set
