/*
 * Holds the steps behind the git commands that do not depend on the command layer: finding a
 * project's folder, choosing how a pull merges, and running pull, fetch and conflict resolution.
 * The pull strategy comes from the settings files and is translated to the vcs type just before
 * the pull runs. Failures come back as values, either as ready text or as a vcs error kind that
 * the caller still has to word.
 */
#include "desktop/git_commands.hpp"

#include "qm2-git-service/actions/commit.hpp"
#include "qm2-operations/operation_registry.hpp"

namespace qm2::desktop {

std::expected<std::filesystem::path, std::string> project_folder(core::ProjectStore& projects,
                                                                 const core::Uuid& id) {
  // Two layers to unwrap: the outer one fails when the store itself fails, while an empty inner
  // one means the query worked but no project has this id.
  auto row = projects.get_project_by_id(id);
  if (!row) return std::unexpected(row.error().message);
  if (!*row)
    return std::unexpected("project " + facilities::text::uuid_to_string(id) + " not found");
  if ((*row)->path.empty()) return std::unexpected("project " + (*row)->name + " has no folder");
  return std::filesystem::path((*row)->path);
}

std::filesystem::path project_settings_file_path(const std::filesystem::path& folder) {
  return folder / ".qm" / "project.ini";
}

// The user's file wins over the project's, and the project's file is read only when the user's
// sets nothing. With Merge in user.ini and Rebase in project.ini the result is Merge; with neither
// set it is RebaseIfPossible.
settings::PullMergeOperation pull_strategy_for_project(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& project_dir) {
  const auto user = settings::project_settings_from_ini(data_dir / "user.ini");
  if (user.pull_merge_operation) return *user.pull_merge_operation;
  const auto project = settings::project_settings_from_ini(project_settings_file_path(project_dir));
  return project.pull_merge_operation.value_or(settings::PullMergeOperation::RebaseIfPossible);
}

vcs::PullStrategy pull_strategy_of(settings::PullMergeOperation operation) {
  switch (operation) {
    case settings::PullMergeOperation::Merge:
      return vcs::PullStrategy::Merge;
    case settings::PullMergeOperation::Rebase:
      return vcs::PullStrategy::Rebase;
    case settings::PullMergeOperation::RebaseIfPossible:
      return vcs::PullStrategy::RebaseIfPossible;
  }
  // Reached only by a value that no case names; it gets the same strategy as an unset setting.
  return vcs::PullStrategy::RebaseIfPossible;
}

std::expected<git_service::PullOperationOutcome, vcs::VcsErrorKind> git_pull_body(
    git_service::GitServicePort& service, settings::PullMergeOperation strategy,
    const vcs::OperationContext& control) {
  return git_service::pull_operation(service, std::nullopt, std::nullopt,
                                     pull_strategy_of(strategy), control);
}

std::expected<void, vcs::VcsErrorKind> git_fetch_body(git_service::GitServicePort& service,
                                                      const vcs::OperationContext& control) {
  // Only success or failure matters to the caller, so the fetched lines are dropped.
  auto lines = git_service::git_fetch(service, std::nullopt, false, true, control);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return {};
}

// Checks run from cheap to costly: the project must be open and the resolution text must parse
// before any repository is touched. A Git project returns the blobs its resolve step reports; any
// other kind goes through the project's own callback and returns default-constructed blobs.
std::expected<git::FrontendBlobs, std::string> resolve_conflict(
    const std::function<std::optional<ConflictProject>(const core::Uuid&)>& find_project,
    const core::Uuid& project_id, std::string_view path, std::string_view resolution,
    std::optional<std::string> content,
    const std::function<void(std::string_view event, std::string_view label)>& track) {
  const auto project = find_project(project_id);
  if (!project)
    return std::unexpected("project " + facilities::text::uuid_to_string(project_id) +
                           " is not open");
  auto parsed = git_service::parse_conflict_resolution(resolution, std::move(content));
  if (!parsed) return std::unexpected("unknown resolution: " + std::string(resolution));
  const auto label = git_service::conflict_resolution_label(*parsed);
  git::FrontendBlobs ids;
  if (project->kind == core::VcsType::Git) {
    if (!project->git)
      return std::unexpected("project " + facilities::text::uuid_to_string(project_id) +
                             " is not open");
    auto r = git_service::git_resolve_conflict(*project->git, path, *parsed);
    if (!r) return std::unexpected(vcs::display_vcs_error(r.error()));
    ids = std::move(*r);
  } else {
    // The callback may be unset, and calling an empty std::function throws, so this case is
    // answered like a project that is not open.
    if (!project->vorn)
      return std::unexpected("project " + facilities::text::uuid_to_string(project_id) +
                             " is not open");
    if (auto r = project->vorn(path, *parsed); !r)
      return std::unexpected(vcs::display_vcs_error(r.error()));
  }
  // Tracked only after the resolution succeeded, so refused or failed attempts are not counted; a
  // caller may pass no tracker.
  if (track) track("conflict_resolved", label);
  return ids;
}

}  // namespace qm2::desktop
