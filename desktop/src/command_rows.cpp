#include "desktop/command_rows.hpp"

#include <unordered_set>

#include <facilities/text/lowercase.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-operations/registered_operation.hpp>
#include <qm2-vorn-service/actions/sync.hpp>
#include <qm2-vorn-service/resolve_conflict.hpp>
#include <qm2-vorn-service/service.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/cmd_log.hpp"
#include "desktop/command_table.hpp"
#include "desktop/git_commands.hpp"
#include "desktop/history_frame.hpp"

namespace desktop {

namespace {

using facilities::text::Uuid;
using Result = std::expected<nlohmann::ordered_json, std::string>;

bool holds(const std::optional<std::string>& text, const std::string& lowered_filter) {
  return text &&
         facilities::text::unicode_lowercase(*text).find(lowered_filter) != std::string::npos;
}

Uuid project_id_of(const Call& call) {
  // The dispatcher has checked the argument's form already.
  return *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
}

// The project's name as the operation record shows it: the database's name, else its id.
std::string project_name(const Call& call, const Uuid& id, const ProjectService& project) {
  return project_display_name(*call.state, id, project);
}

// An open project as the Git commands' bodies take it, holding its Git service for the call.
struct OpenGitProject {
  std::shared_ptr<ProjectService> project;
  std::shared_ptr<qm2::git_service::GitService> service;  // null for a Vorn project
};

std::optional<OpenGitProject> find_open_project(const Call& call, const Uuid& id) {
  auto project = lookup_project(*call.state, id);
  if (!project) return std::nullopt;
  OpenGitProject out{*project, nullptr};
  if ((*project)->kind == ProjectKind::Git && (*project)->git)
    out.service = (*project)->git->git_service();
  return out;
}

// Where a call's operations are registered and their events go.
struct OperationPorts {
  std::shared_ptr<qm2::operations::AppHandle> app;
  std::shared_ptr<qm2::operations::OperationRegistry> registry;
};

OperationPorts operation_ports(const Call& call) {
  return OperationPorts{event_handle(call), call.state->operations};
}

// The descriptor of a Git command's cancelable operation, its context the calling window.
qm2::operations::OperationSpec git_operation_spec(const Call& call, const Uuid& id,
                                                  const ProjectService& project, std::string kind,
                                                  std::string title, std::string icon) {
  auto spec = qm2::operations::new_operation_spec(
      std::move(kind), std::move(title), id, project_name(call, id, project),
      qm2::operations::OperationIcon::builtin(std::move(icon)));
  spec.cancelable = true;
  spec.context_text = call.window;
  return spec;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> resolve_filtered_selection(
    const ProjectService& project, const CommitSelection& selection,
    const std::optional<std::string>& filter) {
  if (const auto* paths = std::get_if<PathsSelection>(&selection)) return paths->paths;
  const auto& excluded = std::get<AllSelection>(selection).excluded;
  auto changes = project_changes(project);
  if (!changes) return std::unexpected(std::move(changes.error()));
  const std::unordered_set<std::string> left_out(excluded.begin(), excluded.end());
  const std::optional<std::string> lowered =
      filter && !filter->empty()
          ? std::optional<std::string>(facilities::text::unicode_lowercase(*filter))
          : std::nullopt;
  std::vector<std::string> out;
  for (const auto* node : qm2::vcs::files_under(changes->tree, "")) {
    if (node->kind != qm2::vcs::GitEntryKind::File) continue;
    if (lowered && !holds(node->name, *lowered) && !holds(node->display_name, *lowered) &&
        !holds(node->object_class, *lowered))
      continue;
    if (left_out.contains(node->path)) continue;
    out.push_back(node->path);
  }
  // A folder no commit can take is selected as the list shows it, so that the commit can name
  // it among what it left out.
  for (const auto& node : changes->tree.nodes) {
    if (node.kind != qm2::vcs::GitEntryKind::Directory || !node.unsubmittable) continue;
    if (lowered && !holds(node.name, *lowered)) continue;
    if (left_out.contains(node.path)) continue;
    out.push_back(node.path);
  }
  return out;
}

Result body_fetch(Call& call) {
  return run_with_command_log(call.name(), [&]() -> Result {
    const Uuid id = project_id_of(call);
    auto open = find_open_project(call, id);
    if (!open)
      return std::unexpected("project " + facilities::text::uuid_to_string(id) + " is not open");
    if (auto git = require_git_service(*open->project); !git) return std::unexpected(git.error());
    if (!open->service) return std::unexpected(command_unavailable_text(call.name()));
    auto ports = operation_ports(call);
    auto spec = git_operation_spec(call, id, *open->project, "fetch", "Fetch", "refresh");
    qm2::git_service::GitServicePort& service = *open->service;
    auto fetched = qm2::operations::run_registered_operation<void>(
        ports.app, ports.registry, spec, [&](const qm2::vcs::OperationContext& control) {
          return qm2::desktop::git_fetch_body(service, control);
        });
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // The branch list after the operation has ended; the fetch stands even when this fails.
    (void)service.refresh_git_state({qm2::git_service::VcsStateSection::branches},
                                    qm2::vcs::OperationContext{});
    return nullptr;
  });
}

namespace {

Result pull(Call& call) {
  const Uuid id = project_id_of(call);
  auto open = find_open_project(call, id);
  if (!open)
    return std::unexpected("project " + facilities::text::uuid_to_string(id) + " is not open");
  const bool vorn_project = open->project->kind == ProjectKind::Vorn;
  std::shared_ptr<qm2::vorn_service::VornProjectService> vorn;
  if (vorn_project && open->project->vorn) vorn = open->project->vorn->vorn_service();
  if (vorn_project ? !vorn : !open->service)
    return std::unexpected(command_unavailable_text(call.name()));
  auto ports = operation_ports(call);
  auto spec = git_operation_spec(call, id, *open->project, "merge_or_rebase", "Pull", "download");
  // A Vorn sync cannot be stopped part way.
  spec.cancelable = !vorn_project;
  auto track = [&](std::string_view event, nlohmann::json properties) {
    if (call.telemetry) qm2::telemetry::telemetry_track(*call.telemetry, event, properties);
  };
  auto failed = [&](std::string error) -> Result {
    track("operation_failed",
          {{"operation", "pull"},
           {"error_category", qm2::telemetry::telemetry_error_category(error)}});
    return std::unexpected(std::move(error));
  };
  const auto started = std::chrono::steady_clock::now();
  auto pulled_in = [&](std::string type) -> Result {
    track("changes_pulled",
          {{"duration_bucket",
            qm2::telemetry::duration_bucket(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started))}});
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::move(type);
    return out;
  };

  if (vorn_project) {
    using qm2::vorn_service::VornSyncResult;
    auto synced = qm2::operations::run_registered_operation<VornSyncResult>(
        ports.app, ports.registry, spec, [&](const qm2::vcs::OperationContext& control) {
          return qm2::desktop::vorn_pull_body<VornSyncResult>(
              [&] { return qm2::vorn_service::sync_changes(*vorn, control); }, *ports.app);
        });
    if (!synced) return failed(std::move(synced.error()));
    return pulled_in(synced->file_conflicts > 0 ? "mergeConflicts" : "success");
  }

  qm2::git_service::GitServicePort& service = *open->service;
  // Read once, before the operation: a settings change during the pull does not reach it.
  const auto strategy =
      qm2::desktop::pull_strategy_for_project(call.state->data_dir, service.repo().repo_dir);
  auto pulled = qm2::operations::run_registered_operation<qm2::git_service::PullOperationOutcome>(
      ports.app, ports.registry, spec, [&](const qm2::vcs::OperationContext& control) {
        return qm2::desktop::git_pull_body(service, strategy, control);
      });
  if (!pulled) return failed(std::move(pulled.error()));
  using Outcome = qm2::git_service::PullOperationOutcome;
  if (const auto* refused = std::get_if<Outcome::PotentialConflicts>(&pulled->value)) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = "potentialConflicts";
    out["conflictingPaths"] = refused->conflicting_paths;
    return out;
  }
  const auto summary = service.cached_repo_summary();
  return pulled_in(summary && summary->flags.has_conflicts ? "mergeConflicts" : "success");
}

}  // namespace

Result body_merge_or_rebase(Call& call) {
  return run_with_command_log(call.name(), [&]() -> Result { return pull(call); });
}

Result body_resolve_conflict(Call& call) {
  return run_with_command_log(call.name(), [&]() -> Result {
    const Uuid id = project_id_of(call);
    std::optional<std::string> content;
    if (call.args.contains("content")) content = call.args["content"].get<std::string>();
    const std::string resolution = call.args.at("resolution").get<std::string>();
    std::vector<std::shared_ptr<ProjectService>> keep;
    std::vector<std::shared_ptr<qm2::git_service::GitService>> services;
    std::shared_ptr<qm2::vorn_service::VornProjectService> vorn;
    auto find = [&](const Uuid& wanted) -> std::optional<qm2::desktop::ConflictProject> {
      auto project = lookup_project(*call.state, wanted);
      if (!project) return std::nullopt;
      keep.push_back(*project);
      qm2::desktop::ConflictProject out{(*project)->kind, nullptr, nullptr};
      if ((*project)->kind == ProjectKind::Git && (*project)->git) {
        services.push_back((*project)->git->git_service());
        out.git = services.back().get();
      }
      if ((*project)->kind == ProjectKind::Vorn && (*project)->vorn)
        vorn = (*project)->vorn->vorn_service();
      if (vorn)
        out.vorn = [&](std::string_view path, const qm2::git_service::ConflictResolution& how) {
          return qm2::vorn_service::vorn_resolve_conflict(*vorn, path, how,
                                                          qm2::vcs::CancelToken());
        };
      return out;
    };
    auto ids = qm2::desktop::resolve_conflict(
        find, id, call.args.at("path").get<std::string>(), resolution, std::move(content),
        [&](std::string_view event, std::string_view label) {
          if (call.telemetry)
            qm2::telemetry::telemetry_track(*call.telemetry, event, {{"resolution", label}});
        });
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto text = [](const std::optional<std::string>& oid) -> nlohmann::ordered_json {
      return oid ? nlohmann::ordered_json(*oid) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["base_oid"] = text(ids->base_oid);
    out["ours_oid"] = text(ids->ours_oid);
    out["theirs_oid"] = text(ids->theirs_oid);
    return out;
  });
}

}  // namespace desktop
