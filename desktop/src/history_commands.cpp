#include "desktop/history_commands.hpp"

#include <algorithm>
#include <unordered_set>

#include <qm2-git-service/actions/commit.hpp>
#include <qm2-git-service/actions/history.hpp>
#include <qm2-git-service/actions/operations.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-settings/settings.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn-service/actions/submit.hpp>
#include <qm2-vorn-service/actions/sync.hpp>
#include <qm2-vorn-service/actions/undo.hpp>
#include <qm2-vorn-service/confirmations.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/changed_files.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_rows.hpp"
#include "desktop/git_commands.hpp"
#include "desktop/history_frame.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
using Result = std::expected<nlohmann::ordered_json, std::string>;
using qm2::vcs::OperationContext;
using qm2::vcs::VcsErrorKind;

nlohmann::ordered_json typed(std::string_view type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(type);
  return out;
}

nlohmann::ordered_json pull_conflicts(const std::vector<std::string>& paths) {
  auto out = typed("pullConflicts");
  out["conflictingPaths"] = paths;
  return out;
}

}  // namespace

std::pair<std::string, std::string> undo_prompt_texts(std::size_t count, bool vorn) {
  const std::string noun = vorn ? "revision" : "commit";
  std::string title = vorn ? "Undo Revision" : "Undo Commit";
  if (count == 1) return {title, "This will undo this " + noun + " by creating new changed files."};
  return {title + "s", "This will undo " + std::to_string(count) + " " + noun +
                           "s by creating new changed files."};
}

Result body_sync(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    // The change list first, on either kind of project.
    if (auto changes = project_changes(run.project()); !changes)
      return std::unexpected(std::move(changes.error()));
    auto paths = resolve_filtered_selection(run.project(), *call.selection, std::nullopt);
    if (!paths) return std::unexpected(std::move(paths.error()));
    auto service = git_service_of(run);
    if (!service) return std::unexpected(std::move(service.error()));
    const auto strategy = qm2::desktop::pull_strategy_of(
        qm2::desktop::pull_strategy_for_project(call.state->data_dir, (*service)->repo().repo_dir));
    const std::string message = call.args.at("message").get<std::string>();
    gs::GitService& git = **service;
    const gs::CommitOperation commit = [&git](const std::string& text,
                                              const std::vector<std::string>& chosen,
                                              const OperationContext& control) {
      return gs::commit_with_lfs_tracking(
          git, control, text, std::vector<std::filesystem::path>(chosen.begin(), chosen.end()));
    };
    auto synced = run.operate<gs::GitSyncOutcome>(
        {"sync", "Sync", "refresh", true}, [&](const OperationContext& control) {
          return gs::sync_changes(git, message, *paths, std::nullopt, strategy, commit, control);
        });
    if (!synced) {
      run.track_failed(synced.error());
      return std::unexpected(std::move(synced.error()));
    }
    using Out = gs::GitSyncOutcome;
    if (const auto* refused = std::get_if<Out::PullConflicts>(&synced->value))
      return pull_conflicts(refused->conflicting_paths);
    if (std::holds_alternative<Out::NothingToCommit>(synced->value))
      return typed("nothingToCommit");
    if (const auto* failed = std::get_if<Out::CommittedSyncFailed>(&synced->value)) {
      auto out = typed("committedSyncFailed");
      out["commitId"] = failed->commit_id;
      out["syncError"] = qm2::vcs::vcs_error_user_message(failed->error);
      run.track_failed(out["syncError"].get<std::string>());
      return out;
    }
    const auto& after = std::get<Out::Committed>(synced->value).after.value;
    if (std::holds_alternative<gs::AfterCommit::MergeConflicts>(after))
      return typed("mergeConflicts");
    // Refused after the commit: nothing was pushed, so this is no success.
    if (const auto* refused = std::get_if<gs::AfterCommit::PullRefused>(&after))
      return pull_conflicts(refused->conflicting_paths);
    run.track_pushed("sync");
    return typed("success");
  });
}

namespace {

void emit_empty_events(HistoryRun& run, std::initializer_list<const char*> events) {
  for (const char* event : events) (void)qm2::operations::emit_empty_event(run.events(), event);
}

// The Vorn push: not cancelable; the views the push changed reloaded after it.
Result push_vorn_branch(Call& call, HistoryRun& run) {
  auto vorn = vorn_project_service_of(run);
  if (!vorn) return std::unexpected(std::move(vorn.error()));
  const auto branch = optional_text_arg(call, "branch");
  auto pushed = run.operate<void>(
      {"push", "Push", "upload", false},
      [&](const OperationContext& control) -> std::expected<void, VcsErrorKind> {
        auto done = qm2::vorn_service::push_changes(**vorn, control, branch, false);
        if (!done) return std::unexpected(std::move(done.error()));
        emit_empty_events(run, {"vcs://state/history", "vcs://state/changes",
                                "vcs://state/pull_state", "vcs://state/branches"});
        return {};
      });
  if (!pushed) {
    run.track_failed(pushed.error());
    return std::unexpected(std::move(pushed.error()));
  }
  run.track_pushed();
  return nullptr;
}

// Unset, or a text other than "true" or "false" in any letter case, asks the server to merge.
bool server_merge_on_push(const std::filesystem::path& data_dir) {
  return qm2::settings::application_settings_from_ini(data_dir / "application.ini")
      .vorn_server_merge_on_push.value_or(true);
}

}  // namespace

Result body_vorn_submit(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    auto paths = resolve_filtered_selection(run.project(), *call.selection, std::nullopt);
    if (!paths) return std::unexpected(std::move(paths.error()));
    auto vorn = vorn_project_service_of(run);
    if (!vorn) return std::unexpected(std::move(vorn.error()));
    const bool merge = server_merge_on_push(call.state->data_dir);
    const std::string message = call.args.at("message").get<std::string>();
    auto submitted = run.operate<qm2::vorn_service::SubmitOutcome>(
        {"submit", "Submit", "upload", false}, [&](const OperationContext& control) {
          return qm2::vorn_service::submit_changes(
              **vorn, control, message, *paths, merge, [&run](const std::string& event) {
                (void)qm2::operations::emit_empty_event(run.events(), event);
              });
        });
    if (!submitted) return std::unexpected(std::move(submitted.error()));
    return qm2::vorn_service::submit_outcome_json(*submitted);
  });
}

Result body_push(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    if (run.project().kind == ProjectKind::Vorn) return push_vorn_branch(call, run);
    auto service = git_service_of(run);
    if (!service) return std::unexpected(std::move(service.error()));
    const bool set_upstream = optional_bool_arg(call, "setUpstream").value_or(false);
    const auto branch = optional_text_arg(call, "branch");
    gs::GitService& git = **service;
    auto pushed = run.operate<void>(
        {"push", "Push", "upload", true},
        [&](const OperationContext& control) -> std::expected<void, VcsErrorKind> {
          auto done = gs::push_operation(git, std::nullopt, branch, false, set_upstream, control);
          if (!done) return done;
          if (set_upstream) {
            (void)qm2::operations::emit_empty_event(run.events(), "vcs://state/branches");
            (void)qm2::operations::emit_empty_event(run.events(), "vcs://state/pull_state");
          }
          return {};
        });
    if (!pushed) {
      run.track_failed(pushed.error());
      return std::unexpected(std::move(pushed.error()));
    }
    run.track_pushed();
    return nullptr;
  });
}

namespace {

// The Vorn undo: planned once for the question (what else it loses), then the operation,
// which plans again from the state of that moment. Not cancelable: a reset stopped half way
// leaves a group partly restored.
Result undo_vorn_revisions(Call& call, HistoryRun& run, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  auto service = vorn_project_service_of(run);
  if (!service) return std::unexpected(std::move(service.error()));
  qm2::vorn_service::VornProjectService* vorn = service->get();
  auto plan = qm2::vorn_service::plan_undo(*vorn, ids, question_context(call));
  if (!plan) return std::unexpected(qm2::vcs::display_vcs_error(plan.error()));
  if (plan->restore_groups.empty()) return false;
  std::vector<std::string> changed_since, local_changes;
  for (const auto& f : plan->changed_since) changed_since.push_back(f.path);
  for (const auto& f : plan->local_changes) local_changes.push_back(f.path);
  if (!run.confirmed(qm2::vcs::ConfirmPrompt{
          undo_prompt_texts(ids.size(), true).first,
          qm2::vorn_service::undo_confirmation_text(ids.size(), changed_since, local_changes),
          "Undo"}))
    return false;
  auto undone = run.operate<void>(
      {"undo_commits", "Undo", "undo", false}, [&](const OperationContext& control) {
        return qm2::vorn_service::run_undo(*vorn, ids, control, run.events());
      });
  if (!undone) return std::unexpected(std::move(undone.error()));
  return true;
}

}  // namespace

Result body_undo_commits(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    // A commit named twice is undone once, and counted once in the question.
    const auto ids = distinct_texts_arg(call, "commitIds");
    if (run.project().kind == ProjectKind::Vorn) return undo_vorn_revisions(call, run, ids);
    auto service = git_service_of(run);
    if (!service) return std::unexpected(std::move(service.error()));
    gs::GitService& git = **service;
    const auto [title, description] = undo_prompt_texts(ids.size(), false);
    gs::Prompt prompt;
    prompt.type = "confirm";
    prompt.title = title;
    prompt.description = description;
    prompt.confirm_label = "Undo";
    if (git.prompt_broker_request(prompt, qm2::vcs::CancelToken()) != "continue") return false;
    auto undone = run.operate<void>(
        {"undo_commits", "Undo", "undo", true}, [&](const OperationContext& control) {
          return gs::git_undo_commits(git, ids, control, [&control] {
            qm2::vcs::progress_relay_send(control.progress,
                                          qm2::vcs::ProgressUpdate::cancelable(false));
          });
        });
    if (!undone) return std::unexpected(std::move(undone.error()));
    return true;
  });
}

Result body_delete_tag(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    auto service = git_service_of(run);
    if (!service) return std::unexpected(std::move(service.error()));
    const std::string name = call.args.at("name").get<std::string>();
    gs::GitService& git = **service;
    auto deleted = run.operate<void>(
        {"delete_tag", "Deleting tag " + name, "tag", true},
        [&](const OperationContext& control) { return gs::git_delete_tag(git, name, control); });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return nullptr;
  });
}

namespace {

namespace vb = qm2::vorn_backend;

// Behind unless the status has the working copy on its branch's head with both sides in step
// (the status is read offline, so it never finds the server and always counts as behind).
bool behind_server(const vb::VornBranchStatus& status) {
  return status.revision_differs_from_local || status.sync_state != vb::SyncState::UpToDate;
}

// The server's head of the working copy's branch (by name), else the branch's head the
// status knows.
std::string sync_target(const vb::VornBranchStatus& status,
                        const std::vector<vb::VornBranchEntry>& remote) {
  for (const auto& branch : remote) {
    if (branch.name != status.branch_name) continue;
    if (!branch.latest.empty()) return branch.latest;
    break;
  }
  return status.revision_local;
}

// The locally changed paths, in the status's order, that the incoming revisions change too
// (a move counts under both of its names).
std::vector<std::string> overlapping_paths(
    const vb::VornBranchStatus& status, const std::vector<qm2::vcs::ChangedPathRecord>& incoming) {
  std::unordered_set<std::string> touched;
  for (const auto& change : incoming) {
    touched.insert(change.path);
    if (change.from_path) touched.insert(*change.from_path);
  }
  std::vector<std::string> out;
  for (const auto& file : status.files)
    if (touched.contains(file.path)) out.push_back(file.path);
  return out;
}

using WorkingCopySync = std::expected<nlohmann::ordered_json, VcsErrorKind>;

// The working copy brought to the server head without a commit: local edits stay unstaged,
// and an edit of a path the incoming revisions change refuses the sync before anything moves.
WorkingCopySync sync_working_copy(qm2::vorn_service::VornProjectService& vorn, HistoryRun& run,
                                  const OperationContext& ctx) {
  // The sync unstages the working copy: held until it ends, so a commit between its staging
  // and its revision never loses its selection to it.
  auto turn = vorn.take_commit_turn(ctx.token);
  if (!turn) return std::unexpected(vb::cancelled_error());
  const auto root = vorn.state()->root();
  auto status = vb::branch_info(root, vorn.identity_email(), ctx, true);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!behind_server(*status)) return typed("alreadyCurrent");
  auto remote = vorn.provider().list_remote_branches(root, ctx);
  if (!remote) return std::unexpected(std::move(remote.error()));
  const std::string target = sync_target(*status, *remote);
  // Already on the server's head: nothing comes in, and the staged work stays staged.
  if (target == status->revision) return typed("alreadyCurrent");
  // What the sync refuses on is refused here, before the unstaging below: unstaged, a
  // pending merge would lose its staged changes and its record of the merge's files.
  if (vb::merge_pending(*status))
    return std::unexpected(VcsErrorKind{VcsErrorKind::MergeInProgress{}});
  auto incoming = vorn.provider().changed_files_query(root, status->revision, target);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  if (auto paths = overlapping_paths(*status, *incoming); !paths.empty()) {
    auto out = typed("conflicts");
    out["paths"] = std::move(paths);
    return out;
  }
  if (auto unstaged = vb::unstage_all(root, vorn.identity_email(), ctx); !unstaged)
    return std::unexpected(std::move(unstaged.error()));
  auto synced = qm2::vorn_service::sync_changes(vorn, ctx);
  if (!synced) return std::unexpected(std::move(synced.error()));
  // The working copy is on the server's head: a cancel that comes now stops nothing, and the
  // answer and the page's refresh say that it synced.
  const OperationContext settled = qm2::vcs::operation_context_past_cancel(ctx);
  nlohmann::ordered_json out;
  if (synced->file_conflicts > 0) {
    out = typed("syncedWithConflicts");
    out["conflicted"] = synced->file_conflicts;
  } else {
    auto after = vb::branch_info(root, vorn.identity_email(), settled, false);
    if (!after) return std::unexpected(std::move(after.error()));
    const bool staged =
        !after->merge_staged && std::any_of(after->files.begin(), after->files.end(),
                                            [](const vb::StatusFileEntry& f) { return f.staged; });
    if (staged) {
      if (auto unstaged = vb::unstage_all(root, vorn.identity_email(), settled); !unstaged)
        return std::unexpected(std::move(unstaged.error()));
      if (auto reloaded = vorn.load_changes(true); !reloaded)
        return std::unexpected(std::move(reloaded.error()));
    }
    out = typed("synced");
  }
  emit_empty_events(run, {"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                          "vcs://state/pull_state", "vcs://state/branches"});
  return out;
}

}  // namespace

Result body_vorn_sync_working_copy(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    auto vorn = vorn_project_service_of(run);
    if (!vorn) return std::unexpected(std::move(vorn.error()));
    return run.operate<nlohmann::ordered_json>(
        // Cancelable: a cancel stops the sync before its tree walk ends, with nothing changed.
        {"sync_working_copy", "Sync", "download", true},
        [&](const OperationContext& control) { return sync_working_copy(**vorn, run, control); });
  });
}

}  // namespace desktop
