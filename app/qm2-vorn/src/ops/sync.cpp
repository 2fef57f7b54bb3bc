/*
 * Runs a revision sync, flushes the store, then reads the revision numbers and conflict count out
 * of the events the run returned.
 */
#include "qm2-vorn/ops/sync.hpp"

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/revision_sync.hpp"

namespace qm2::vorn_backend {

// Later events overwrite earlier ones, so progress events with 0, 2 and 3 conflicts give 3, not 5.
// Fields whose event never arrives keep their defaults.
VornSyncResult sync_result_from_events(const EventList& events) {
  VornSyncResult out;
  for (const auto& e : events) {
    if (e.name == "revisionSyncTarget") {
      const auto r = event_record(e);
      out.source_revision_number = field_u64(r, "sourceRevisionNumber");
      out.target_revision_number = field_u64(r, "targetRevisionNumber");
    } else if (e.name == "revisionSyncProgress") {
      out.file_conflicts = field_u64(event_record(e), "fileConflict");
    }
  }
  return out;
}

std::expected<VornSyncResult, vcs::VcsErrorKind> sync(const OpContext& ctx,
                                                      const std::filesystem::path& root,
                                                      const VornEnvironment& environment,
                                                      const std::optional<std::string>& revision,
                                                      bool reset, bool forward_changes) {
  const std::string identity = environment.read_identity_name();
  vorn::VornRevisionSyncArgs args;
  args.revision = revision.value_or("");
  args.reset = reset;
  args.forward_changes = forward_changes;
  auto run = run_backend_op("sync", new_call_globals(root, identity), std::move(args), ctx);
  // Flushed before the outcome is checked, so a sync that failed is followed by a flush too. A
  // flush failure is only logged and does not change the result returned here.
  store_flush(root);
  if (!run) return std::unexpected(explain_staged_state(std::move(run.error()), "pulling"));
  return sync_result_from_events(*run);
}

}  // namespace qm2::vorn_backend
