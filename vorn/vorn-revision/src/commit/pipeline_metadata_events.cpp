#include "vorn-revision/commit/pipeline_metadata_events.hpp"

#include <nlohmann/json.hpp>
#include <variant>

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

}  // namespace

std::string metadata_event_payload(const MetadataEntry& entry) {
  nlohmann::ordered_json e;
  e["key"] = entry.key;
  nlohmann::ordered_json value;
  std::visit(TaggedJson{value}, entry.value);
  e["value"] = std::move(value);
  // Keys and texts come from a decoded record and are UTF-8; a stray byte is replaced rather
  // than thrown.
  return facilities::json::dump_lossy(e);
}

void emit_metadata_events(std::span<const std::uint8_t> record) {
  for (const auto& entry : list_metadata_entries(record)) {
    emit_context_event(kMetadataEvent, metadata_event_payload(entry));
  }
}

}  // namespace vorn::revision
