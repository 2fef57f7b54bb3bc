#include "qm2-vorn-service/continue_commit.hpp"

#include <algorithm>

#include "facilities/text/white_space.hpp"
#include "qm2-vcs/entry_kinds.hpp"
#include "qm2-vorn-service/hooks.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/metadata_types.hpp"
#include "vorn/revision_commit.hpp"

namespace qm2::vorn_service {

namespace vb = vorn_backend;

std::string_view continue_outcome_type(ContinueOutcome::Kind kind) {
  switch (kind) {
    case ContinueOutcome::Kind::Done:
      return "Done";
    case ContinueOutcome::Kind::NewConflicts:
      return "NewConflicts";
    case ContinueOutcome::Kind::StillConflicted:
      return "StillConflicted";
  }
  return "Done";
}

std::string continue_message(const std::optional<ActiveOp>& op) {
  if (op && op->kind == ActiveOp::Kind::Revert) return "Revert \"" + op->second + "\"";
  if (op && op->kind == ActiveOp::Kind::Merge && !op->first.empty()) return "Merge " + op->first;
  return "Merge";
}

CommitMetadata continue_metadata(const std::string& vorn_user,
                                 const std::optional<std::string>& product_user) {
  CommitMetadata out;
  out.keys = {"created-by", "committed-by"};
  out.values = {vorn_user, vorn_user};
  if (product_user) {
    std::string trimmed(facilities::text::trim_white_space(*product_user));
    if (!trimmed.empty()) {
      out.keys.push_back("Quillmarrow-User");
      out.values.push_back(std::move(trimmed));
    }
  }
  return out;
}

std::optional<std::string> recorded_merge_source(const VornProjectService& service,
                                                 const vb::VornBranchStatus& status) {
  if (!status.merge_staged || status.revision_merged == status.revision) return std::nullopt;
  auto name = vb::revision_branch_name(service.state()->root(), service.identity_name(),
                                       status.revision_merged);
  if (!name || name->empty() || *name == status.branch_name) return std::nullopt;
  return name;
}

vcs::VcsErrorKind no_merge_in_progress() {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::NothingToDo{std::string(kNoMergeInProgressText)}};
}

std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_commit(VornProjectService& service,
                                                                  const OpContext& ctx) {
  const std::filesystem::path root = service.state()->root();
  const std::string vorn_user = service.identity_email();
  auto status = vb::branch_info(root, vorn_user, ctx, false);
  if (!status) return std::unexpected(std::move(status.error()));

  constexpr auto kConflicted = static_cast<std::uint8_t>(vcs::TreeFileStatus::conflicted);
  ContinueOutcome conflicts{ContinueOutcome::Kind::StillConflicted, {}};
  std::vector<vb::StatusFileEntry> staged;
  for (const auto& file : status->files) {
    if (file.state == kConflicted) {
      std::string path = file.path;
      std::replace(path.begin(), path.end(), '\\', '/');
      conflicts.conflict_paths.push_back(std::move(path));
    }
    if (file.state != 0) staged.push_back(file);
  }
  if (!conflicts.conflict_paths.empty()) return conflicts;

  // What the message is made of is also what the commit concludes: a merge started while the
  // revision is written is another operation and stays.
  const ActiveOpReading concluded = service.read_active_op();
  // Only what the repository holds is concluded: a recorded merge, or the staged changes of a
  // revert. Untracked or unstaged files are no operation, and a merge another window aborted
  // is gone; the answer is then the one an abort gives, and this window's view of the working
  // copy is read again so that it no longer shows the operation.
  const bool reverting = concluded.op && concluded.op->kind == ActiveOp::Kind::Revert &&
                         !committed_paths(staged).empty();
  if (!status->merge_staged && !reverting) {
    service.clear_active_op_if(concluded);
    if (auto reloaded = service.load_changes(true); !reloaded)
      return std::unexpected(std::move(reloaded.error()));
    service.state()->notify_state_sections({VcsStateSection::changes});
    return std::unexpected(no_merge_in_progress());
  }

  // A merge begun by another process (or before a restart) is known by what the repository
  // records of it.
  std::optional<ActiveOp> op = concluded.op;
  if (!op) {
    if (auto source = recorded_merge_source(service, *status))
      op = ActiveOp{ActiveOp::Kind::Merge, std::move(*source), status->branch_name};
  }
  const std::string message = continue_message(op);
  std::shared_ptr<void> hold = service.begin_operation();
  const auto& environment = *service.provider().environment();
  const CommitMetadata metadata = continue_metadata(vorn_user, environment.current_qm_user());
  vorn::VornRevisionCommitWithMetadataArgs args;
  args.message = message;
  args.keys = metadata.keys;
  args.values = metadata.values;
  args.formats.assign(metadata.keys.size(),
                      static_cast<std::int32_t>(vorn::VornMetadataType::String));
  // The commit with its own metadata has no service request: it runs in this process.
  const vb::BackendCall commit = [args](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                        vorn::CallRequest, const vorn::CallRunOptions& options) {
    return vorn::call_commit_with_metadata(std::move(handler), std::move(globals), args, options);
  };
  vorn::VornRevisionCommitArgs shown;
  shown.message = message;
  auto run = vb::run_backend_op("commit", vb::new_call_globals(root, service.commit_identity()),
                                std::move(shown), ctx, commit);
  vb::store_flush(root);
  if (!run) return std::unexpected(std::move(run.error()));
  auto revision = vb::committed_revision_from_events(*run);
  if (!revision) return std::unexpected(std::move(revision.error()));
  hold.reset();
  service.clear_active_op_if(concluded);

  if (auto after = after_commit(service, ctx.progress, *revision, staged); !after)
    return std::unexpected(std::move(after.error()));
  return ContinueOutcome{};
}

}  // namespace qm2::vorn_service
