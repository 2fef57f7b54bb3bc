#include "vorn-revision/commit/pipeline_metadata_events.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "facilities/json/json_writer.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

// The value in the tagged envelope of a metadata event's record: the seven kinds by their
// wire names, addresses in their text form, identifiers (contexts) and hashes in hex, bytes
// in padded base64.
struct TaggedJson {
  nlohmann::ordered_json& out;
  void operator()(const es::Address& a) { put("address", es::address_to_text(a)); }
  void operator()(bool b) { put("boolean", b); }
  void operator()(const std::array<std::uint8_t, 16>& id) { put("context", hex_encode(id)); }
  void operator()(const es::Hash& h) { put("hash", hex_encode(h.bytes)); }
  void operator()(std::uint64_t v) { put("numeric", v); }
  void operator()(const std::string& t) { put("string", t); }
  void operator()(const std::vector<std::uint8_t>& b) {
    put("binary", facilities::text::base64_encode(b));
  }
  template <class V>
  void put(std::string_view name, V&& data) {
    out["tagName"] = name;
    out["data"] = std::forward<V>(data);
  }
};

// The same payload through the writer, member for member as the document above dumps it;
// false, with the writer's text unfinished, when a key or text is no valid UTF-8.
struct TaggedWriter {
  facilities::json::JsonWriter& w;
  bool operator()(const es::Address& a) { return text("address", es::address_to_text(a)); }
  bool operator()(bool b) {
    tag("boolean");
    w.boolean(b);
    return true;
  }
  bool operator()(const std::array<std::uint8_t, 16>& id) {
    return text("context", hex_encode(id));
  }
  bool operator()(const es::Hash& h) { return text("hash", hex_encode(h.bytes)); }
  bool operator()(std::uint64_t v) {
    tag("numeric");
    w.number(v);
    return true;
  }
  bool operator()(const std::string& t) { return text("string", t); }
  bool operator()(const std::vector<std::uint8_t>& b) {
    return text("binary", facilities::text::base64_encode(b));
  }
  void tag(std::string_view name) {
    w.plain_key("tagName");
    (void)w.string(name);
    w.plain_key("data");
  }
  bool text(std::string_view name, std::string_view data) {
    tag(name);
    return w.string(data).has_value();
  }
};

bool write_payload(facilities::json::JsonWriter& w, const MetadataEntry& entry) {
  w.clear();
  w.begin_object();
  w.plain_key("key");
  if (!w.string(entry.key)) return false;
  w.plain_key("value");
  w.begin_object();
  if (!std::visit(TaggedWriter{w}, entry.value)) return false;
  w.end_object();
  w.end_object();
  return true;
}

std::string lossy_payload(const MetadataEntry& entry) {
  nlohmann::ordered_json e;
  e["key"] = entry.key;
  nlohmann::ordered_json value;
  std::visit(TaggedJson{value}, entry.value);
  e["value"] = std::move(value);
  return facilities::json::dump_lossy(e);
}

}  // namespace

std::string metadata_event_payload(const MetadataEntry& entry) {
  facilities::json::JsonWriter w;
  if (write_payload(w, entry)) return w.take();
  // A stray byte in a key or text is replaced rather than thrown.
  return lossy_payload(entry);
}

void emit_metadata_events(std::span<const std::uint8_t> record) {
  // One writer for the record's entries: each payload is written into the same storage.
  facilities::json::JsonWriter w(256);
  for (const auto& entry : list_metadata_entries(record)) {
    if (write_payload(w, entry)) {
      emit_context_event(kMetadataEvent, w.text());
    } else {
      emit_context_event(kMetadataEvent, lossy_payload(entry));
    }
  }
}

}  // namespace vorn::revision
