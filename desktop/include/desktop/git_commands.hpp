#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/text/uuid.hpp"
#include "qm2-core/projects.hpp"
#include "qm2-git-service/actions/conflicts.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-operations/app_handle.hpp"
#include "qm2-operations/operation_registry.hpp"
#include "qm2-settings/settings.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::desktop {

// Command-side bodies of the Git local operations: what a command does once it has found its
// project, as plain functions over the pieces it needs. Blocking.

// The project's folder from the projects database: the query's own failure text, "project
// <id> not found", or "project <name> has no folder".
std::expected<std::filesystem::path, std::string> project_folder(core::ProjectStore& projects,
                                                                 const core::Uuid& id);
// <folder>/.qm/project.ini; touches nothing.
std::filesystem::path project_settings_file_path(const std::filesystem::path& folder);

// The pull strategy: "user.ini" in the data folder first, then the project's own file, else
// "rebase_if_possible".
settings::PullMergeOperation pull_strategy_for_project(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& project_dir);
vcs::PullStrategy pull_strategy_of(settings::PullMergeOperation operation);

// The Git pull of a project with the strategy.
std::expected<git_service::PullOperationOutcome, vcs::VcsErrorKind> git_pull_body(
    git_service::GitServicePort& service, settings::PullMergeOperation strategy,
    const vcs::OperationContext& control);

// The Vorn pull: the sync, then "vcs://state/history", "changes", "tree" and "pull_state"
// (each with a null payload; one that cannot be emitted is skipped). Nothing on failure.
template <class Outcome>
std::expected<Outcome, vcs::VcsErrorKind> vorn_pull_body(
    const std::function<std::expected<Outcome, vcs::VcsErrorKind>()>& sync,
    operations::AppHandle& app);

// The fetch command's body: no remote name, no prune, tags.
std::expected<void, vcs::VcsErrorKind> git_fetch_body(git_service::GitServicePort& service,
                                                      const vcs::OperationContext& control);

// What resolve_conflict needs of an open project.
struct ConflictProject {
  core::VcsType kind = core::VcsType::Git;
  git_service::GitServicePort* git = nullptr;
  // The Vorn side's resolution of one path (success or the error).
  std::function<std::expected<void, vcs::VcsErrorKind>(std::string_view path,
                                                       const git_service::ConflictResolution&)>
      vorn;
};

// The resolve_conflict command: the project first ("project <id> is not open"), then the
// resolution text ("unknown resolution: <text>"); on success one "conflict_resolved" event
// with its label through `track`. The Vorn side answers three null ids.
std::expected<git::FrontendBlobs, std::string> resolve_conflict(
    const std::function<std::optional<ConflictProject>(const core::Uuid&)>& find_project,
    const core::Uuid& project_id, std::string_view path, std::string_view resolution,
    std::optional<std::string> content,
    const std::function<void(std::string_view event, std::string_view label)>& track);

template <class Outcome>
std::expected<Outcome, vcs::VcsErrorKind> vorn_pull_body(
    const std::function<std::expected<Outcome, vcs::VcsErrorKind>()>& sync,
    operations::AppHandle& app) {
  auto outcome = sync();
  if (!outcome) return outcome;
  for (std::string_view name : {"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                                "vcs://state/pull_state", "vcs://state/branches"})
    (void)operations::emit_empty_event(app, name);
  return outcome;
}

}  // namespace qm2::desktop
