/*
 * Maps an error's kind to a numeric code and reports the error twice with the same text: as a
 * fatal log line, then as a JSON "error" event of the current context.
 */
#include "vorn-revision/relay/error_event.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

std::uint32_t error_event_code(es::Kind kind) {
  // The largest 32-bit value, returned for each kind without a case below.
  constexpr std::uint32_t kNone = 4294967295u;
  switch (kind) {
    // These kinds share one code, so only the text in errorInner tells a missing branch from a
    // missing layer.
    case es::Kind::BranchNotFound:
    case es::Kind::NodeNotFound:
    case es::Kind::LinkNotFound:
    case es::Kind::NotFound:
    case es::Kind::RevisionNotFound:
    case es::Kind::LayerNotFound:
      return 101;
    case es::Kind::BranchAlreadyExists:
      return 102;
    case es::Kind::Divergent:
    case es::Kind::InvalidPath:
    case es::Kind::InvalidArguments:
      return 1;
    case es::Kind::FileNotFound:
      return 3;
    case es::Kind::Oversized:
      return 26;
    case es::Kind::AddressNotFound:
      return 2;
    case es::Kind::PayloadNotFound:
      return 4;
    case es::Kind::Disconnected:
      return 103;
    case es::Kind::SlowDown:
      return 5;
    default:
      return kNone;
  }
}

void report_error_event(const es::TracedError& error) {
  const std::string text = error.to_string();
  base::vorn_log(base::kLogFatal, "vorn_revision::relay", text);
  // Both inner pairs start with a string, so nlohmann builds an object here and not an array of
  // arrays.
  const nlohmann::json payload{{"errorType", error_event_code(error.kind())}, {"errorInner", text}};
  emit_context_event("error", facilities::json::dump_lossy(payload));
}

}  // namespace vorn::revision
