/*
 * Writes a staged revision state, then stores the staged anchor from its hash, then reports that
 * hash in an event, and separately reports input paths that are passed over.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision::stage_detail {

namespace es = error_set;

void ignore_input_path(const std::string& text, std::string_view why) {
  emit_context_event("pathIgnore", facilities::json::dump_lossy(nlohmann::json{{"path", text}}));
  // `why` is joined to the path with no separator, so the caller's text has to end in its own
  // space or punctuation.
  info(fmt::format("{}{}", why, text));
}

std::expected<es::Hash, StateError> write_staged_state(const RevisionState& state,
                                                       const Repository& repository,
                                                       std::string_view revision_event) {
  auto written = es::with_context<StateError>(write_revision_state(state, repository),
                                              "Failed to serialize staged revision state");
  if (!written) return std::unexpected(std::move(written.error()));
  // The state goes first: if its write fails the anchor is not touched, and if this step fails the
  // caller gets an error although the state is already written.
  if (auto stored = es::with_context<StateError>(store_staged_anchor(repository, *written),
                                                 "Failed to serialize staged anchor");
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Sent after both writes have succeeded, so a failure of either one reports no revision.
  emit_context_event(revision_event,
                     facilities::json::dump_lossy(nlohmann::json{
                         {"repository", facilities::text::hex_encode(repository.repository_id)},
                         {"revision", es::hash_to_text(*written)}}));
  return *written;
}

}  // namespace vorn::revision::stage_detail
