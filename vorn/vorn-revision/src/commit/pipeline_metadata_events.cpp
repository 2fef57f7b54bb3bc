#include "vorn-revision/commit/pipeline_metadata_events.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "facilities/text/hex.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

struct ValueJson {
  nlohmann::ordered_json& out;
  void operator()(const es::Address& a) {
    out["type"] = "address";
    out["value"] = hex_encode(a.hash.bytes) + hex_encode(a.context.bytes);
  }
  void operator()(bool b) {
    out["type"] = "boolean";
    out["value"] = b;
  }
  void operator()(const std::array<std::uint8_t, 16>& id) {
    out["type"] = "identifier";
    out["value"] = hex_encode(id);
  }
  void operator()(const es::Hash& h) {
    out["type"] = "hash";
    out["value"] = hex_encode(h.bytes);
  }
  void operator()(std::uint64_t v) {
    out["type"] = "u64";
    out["value"] = v;
  }
  void operator()(const std::string& t) {
    out["type"] = "text";
    out["value"] = t;
  }
  void operator()(const std::vector<std::uint8_t>& b) {
    out["type"] = "bytes";
    out["value"] = hex_encode(b);
  }
};

}  // namespace

std::string metadata_event_payload(const MetadataEntry& entry) {
  nlohmann::ordered_json e;
  e["key"] = entry.key;
  nlohmann::ordered_json value;
  std::visit(ValueJson{value}, entry.value);
  e["value"] = std::move(value);
  return e.dump();
}

void emit_metadata_events(std::span<const std::uint8_t> record) {
  for (const auto& entry : list_metadata_entries(record)) {
    emit_context_event(kMetadataEvent, metadata_event_payload(entry));
  }
}

}  // namespace vorn::revision
