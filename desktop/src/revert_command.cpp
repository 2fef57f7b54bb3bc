/*
 * Reverts the selected files of a project through one of two services, chosen by the project's
 * kind. The work runs inside run_history_command: the selection is resolved to paths, the service
 * is fetched, the user confirms, and the revert runs as an operation. An error at any of these
 * steps is returned before the next one begins.
 */
#include "desktop/revert_command.hpp"

#include <qm2-git-service/actions/working_copy.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-operations/operation_error.hpp>
#include <qm2-operations/operation_registry.hpp>
#include <qm2-vorn-service/actions/operations.hpp>
#include <qm2-vorn-service/service.hpp>

#include "desktop/call.hpp"
#include "desktop/command_rows.hpp"
#include "desktop/history_frame.hpp"

namespace desktop {

namespace vcs = qm2::vcs;

CommandResult body_revert_files(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const HighlightSelection& selection = *call.highlight;
    auto paths = resolve_filtered_selection(run.project(), selection.selection, selection.filter);
    if (!paths) return std::unexpected(std::move(paths.error()));
    const bool vorn_project = run.project().kind == ProjectKind::Vorn;
    // Exactly one of these two pointers is set once the branch below has passed, so the operation
    // can choose its service by testing git alone.
    std::shared_ptr<qm2::vorn_service::VornProjectService> vorn;
    std::shared_ptr<qm2::git_service::GitService> git;
    if (vorn_project) {
      auto service = vorn_project_service_of(run);
      if (!service) return std::unexpected(std::move(service.error()));
      vorn = std::move(*service);
    } else {
      auto service = git_service_of(run);
      if (!service) return std::unexpected(std::move(service.error()));
      git = std::move(*service);
    }
    // Nothing of this can be taken back, so nothing is touched without a yes.
    if (!paths->empty() &&
        !run.confirmed(vcs::RevertConfirmPrompt{"Revert Files", "This cannot be undone.",
                                                std::nullopt, std::nullopt, std::nullopt}))
      return std::unexpected(
          qm2::operations::operation_error_text(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}));
    // An empty path list skips the prompt but still runs as an operation. The last field is true
    // for git projects and false for Vorn ones.
    HistoryOperation op{"revert_files", "Revert Files", "undo", !vorn_project};
    auto reverted = run.operate<void>(op, [&](const vcs::OperationContext& control) {
      if (git) return qm2::git_service::revert_files(*git, *paths, control);
      // The Vorn call also gets a callback that forwards event names to the run's events; the git
      // call takes none.
      return qm2::vorn_service::revert_files(*vorn, *paths, control, [&run](const std::string& e) {
        (void)qm2::operations::emit_empty_event(run.events(), e);
      });
    });
    if (!reverted) return std::unexpected(std::move(reverted.error()));
    return nullptr;
  });
}

}  // namespace desktop
