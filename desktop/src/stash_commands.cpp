#include "desktop/stash_commands.hpp"

#include "facilities/text/uuid.hpp"
#include "qm2-git-service/actions/stash.hpp"
#include "qm2-operations/registered_operation.hpp"

namespace qm2::desktop {

namespace {

using StashBody = std::function<std::expected<void, vcs::VcsErrorKind>(
    git_service::GitServicePort&, const vcs::OperationContext&)>;

std::expected<StashProject, std::string> find_git_project(const FindStashProject& find_project,
                                                          const core::Uuid& project_id) {
  auto project = find_project(project_id);
  if (!project || (project->kind == core::VcsType::Git && project->git == nullptr))
    return std::unexpected("project " + facilities::text::uuid_to_string(project_id) +
                           " is not open");
  if (project->kind != core::VcsType::Git)
    return std::unexpected(std::string("operation not yet supported on Vorn projects"));
  return std::move(*project);
}

std::expected<void, std::string> run_stash_operation(const OperationPorts& ports,
                                                     const StashProject& project, std::string kind,
                                                     std::string title, const StashBody& body) {
  auto spec =
      operations::new_operation_spec(std::move(kind), std::move(title), project.id, project.name,
                                     operations::OperationIcon::builtin("download"));
  git_service::GitServicePort& service = *project.git;
  return operations::run_registered_operation<void>(
      ports.app, ports.registry, spec,
      [&](const vcs::OperationContext& control) { return body(service, control); });
}

// The commands on one stash entry: no argument beside the index.
std::expected<void, std::string> stash_entry_command(const OperationPorts& ports,
                                                     const FindStashProject& find_project,
                                                     const core::Uuid& project_id, std::string kind,
                                                     std::string title, const StashBody& body) {
  auto project = find_git_project(find_project, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  return run_stash_operation(ports, *project, std::move(kind), std::move(title), body);
}

}  // namespace

std::expected<void, std::string> stash_save_command(const OperationPorts& ports,
                                                    const FindStashProject& find_project,
                                                    const core::Uuid& project_id,
                                                    std::optional<std::string> message,
                                                    bool include_untracked,
                                                    const ResolveStashPaths& resolve_paths) {
  auto project = find_git_project(find_project, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  std::vector<std::string> paths;
  if (resolve_paths) {
    auto resolved = resolve_paths(*project->git);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    paths = std::move(*resolved);
  }
  return run_stash_operation(
      ports, *project, "stash_save", "Stash Changes",
      [&](git_service::GitServicePort& service, const vcs::OperationContext& control) {
        return git_service::git_stash_save(service, paths, message, include_untracked, control);
      });
}

std::expected<void, std::string> stash_apply_command(const OperationPorts& ports,
                                                     const FindStashProject& find_project,
                                                     const core::Uuid& project_id,
                                                     std::uint64_t index) {
  return stash_entry_command(
      ports, find_project, project_id, "stash_apply", "Apply Stash",
      [index](git_service::GitServicePort& service, const vcs::OperationContext& control) {
        return git_service::git_stash_apply(service, index, control);
      });
}

std::expected<void, std::string> stash_pop_command(const OperationPorts& ports,
                                                   const FindStashProject& find_project,
                                                   const core::Uuid& project_id,
                                                   std::uint64_t index) {
  return stash_entry_command(
      ports, find_project, project_id, "stash_pop", "Pop Stash",
      [index](git_service::GitServicePort& service, const vcs::OperationContext& control) {
        return git_service::git_stash_pop(service, index, control);
      });
}

}  // namespace qm2::desktop
