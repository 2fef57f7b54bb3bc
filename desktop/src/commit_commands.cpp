/*
 * Carries out the commands that commit, tag, dissolve, check out and restore. A body runs as a
 * lambda under run_history_command and works through the HistoryRun it is given, which offers the
 * project, the confirmation question, telemetry and the operation. It finds the service for the
 * project's kind, asks first where a checkout or dissolve is wanted, and does the writing inside
 * run.operate. Failures come back as errors, while a question that was not confirmed comes back as
 * false.
 */
#include "desktop/commit_commands.hpp"

#include <qm2-git-service/actions/branches.hpp>
#include <qm2-git-service/actions/commit.hpp>
#include <qm2-git-service/actions/history.hpp>
#include <qm2-git-service/actions/working_copy.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-operations/operation_error.hpp>
#include <qm2-operations/operation_registry.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <qm2-vorn-service/actions/checkout.hpp>
#include <qm2-vorn-service/actions/restore.hpp>
#include <qm2-vorn-service/actions/submit.hpp>
#include <qm2-vorn-service/service.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_rows.hpp"
#include "desktop/command_table.hpp"
#include "desktop/history_frame.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
namespace vcs = qm2::vcs;
using GitHandle = std::shared_ptr<gs::GitService>;

// Explicit paths pass through as they are; the other form keeps its exclusions for
// apply_commit_selection to work out against a commit's file list. std::get throws on a third
// alternative, so a new kind of selection needs its own branch here.
gs::CommitSelection service_selection(const CommitSelection& selection) {
  if (const auto* paths = std::get_if<PathsSelection>(&selection))
    return gs::CommitSelection{gs::CommitSelection::Paths{paths->paths}};
  return gs::CommitSelection{gs::CommitSelection::All{std::get<AllSelection>(selection).excluded}};
}

// The Vorn commit: not cancelable; the four views reloaded after a revision was written.
CommandResult commit_vorn_selection(Call& call, HistoryRun& run,
                                    const std::vector<std::string>& paths) {
  auto vorn = vorn_project_service_of(run);
  if (!vorn) return std::unexpected(std::move(vorn.error()));
  const std::string message = text_arg(call, "message");
  const std::string bucket(qm2::telemetry::file_count_bucket(paths.size()));
  HistoryOperation op{"commit", "Commit", "pencil", false};
  auto committed = run.operate<void>(
      op, [&](const vcs::OperationContext& control) -> std::expected<void, vcs::VcsErrorKind> {
        auto done = qm2::vorn_service::commit_changes(**vorn, control, message, paths);
        if (!done) return std::unexpected(std::move(done.error()));
        // The events go out once the revision is written, while the operation is still running.
        // Their results are discarded, so an event that could not be sent does not report a
        // written commit as failed.
        for (const char* event : {"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                                  "vcs://state/pull_state", "vcs://state/branches"})
          (void)qm2::operations::emit_empty_event(run.events(), event);
        return {};
      });
  if (!committed) {
    // Telemetry reads the error before it is moved into the answer; in the other order it would
    // see a moved-from value.
    run.track_failed(committed.error());
    return std::unexpected(std::move(committed.error()));
  }
  run.track("changes_committed", {{"file_count_bucket", bucket}});
  return nullptr;
}

}  // namespace

// Picks the wording by number: 1 gives the singular text, while 3 gives "This will remove 3
// commits." A count of 0 would take the plural too.
DissolveQuestion dissolve_question(std::size_t count) {
  if (count == 1)
    return {"Dissolve Commit", "This will remove your commit. Your file changes will be kept."};
  return {"Dissolve Commits", "This will remove " + std::to_string(count) +
                                  " commits. Your file changes will be kept."};
}

std::string checkout_commit_description(bool has_changes) {
  std::string text =
      "This will set all files in your project to this commit. You can go back to the latest "
      "state by pulling from the remote.";
  if (has_changes) text += "\n\nAll your changed files will be lost.";
  return text;
}

// Resolves the selection to concrete paths before the project kind matters, because both commit
// calls take a list of files. call.selection must be set by then, and a selection that fails to
// resolve ends the command before an operation starts.
CommandResult body_commit(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    auto paths = resolve_filtered_selection(run.project(), *call.selection, std::nullopt);
    if (!paths) return std::unexpected(std::move(paths.error()));
    const std::string bucket(qm2::telemetry::file_count_bucket(paths->size()));
    if (run.project().kind == ProjectKind::Vorn) return commit_vorn_selection(call, run, *paths);
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    const std::string message = text_arg(call, "message");
    std::vector<std::filesystem::path> chosen(paths->begin(), paths->end());
    HistoryOperation op{"commit", "Commit", "pencil", true};
    auto committed = run.operate<std::string>(op, [&](const vcs::OperationContext& control) {
      return gs::commit_with_lfs_tracking(**git, control, message, chosen);
    });
    if (!committed) {
      run.track_failed(committed.error());
      return std::unexpected(std::move(committed.error()));
    }
    run.track("changes_committed", {{"file_count_bucket", bucket}});
    return nullptr;
  });
}

// Passes the operation's context on to create_tag_body, so a cancel can reach the work. The tag
// name is also part of the operation's title: v2 shows as "Creating tag v2". Success answers null.
CommandResult body_create_tag(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    const std::string name = text_arg(call, "name");
    const std::string commit = text_arg(call, "commitId");
    HistoryOperation op{"create_tag", "Creating tag " + name, "tag", true};
    auto tagged = run.operate<void>(op, [&](const vcs::OperationContext& control) {
      return gs::create_tag_body(**git, name, commit, control);
    });
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    return nullptr;
  });
}

// Answers true once the commits are dissolved and false when the list was empty or the question
// was not confirmed, so a caller must not read false as a failure.
CommandResult body_dissolve_commits(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    if (run.project().kind == ProjectKind::Vorn)
      return std::unexpected("Dissolve is not supported on Vorn projects.");
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    const auto ids = call.args.at("commitIds").get<std::vector<std::string>>();
    // This test has to come before ids.back() below, which is undefined on an empty list.
    if (ids.empty()) return false;
    // Everything above the oldest's parent goes, listed or not: the question counts that.
    const auto count = gs::count_dissolved_commits((*git)->repo(), ids.back()).value_or(ids.size());
    // The last id is taken for the oldest commit, so the list has to arrive newest first. Should
    // the count fail, the number of ids stands in for it: two ids then ask about 2 commits, even
    // if others lie between them.
    auto question = dissolve_question(count);
    if (!run.confirmed(vcs::ConfirmPrompt{std::move(question.title),
                                          std::move(question.description), "Dissolve"}))
      return false;
    HistoryOperation op{"dissolve_commits", "Dissolve", "undo", false};
    auto dissolved = run.operate<void>(
        op, [&](const vcs::OperationContext&) { return gs::dissolve_commits_body(**git, ids); });
    if (!dissolved) return std::unexpected(std::move(dissolved.error()));
    return true;
  });
}

namespace {

// The Vorn checkout: the preflight (what the move drops), the question, the operation.
CommandResult checkout_vorn_revision(Call& call, HistoryRun& run) {
  auto vorn = run.project().vorn ? run.project().vorn->vorn_service() : nullptr;
  if (!vorn) return std::unexpected(command_unavailable_text(call.name()));
  const std::string revision = text_arg(call, "commitId");
  // The preflight runs ahead of run.operate with a context of its own, since its findings fill in
  // the question: they supply the text and decide whether the button mentions discarding changes.
  auto preflight = qm2::vorn_service::checkout_preflight(*vorn, revision, question_context(call));
  if (!preflight) return std::unexpected(qm2::operations::operation_error_text(preflight.error()));
  if (!run.confirmed(vcs::ConfirmPrompt{
          "Checkout Revision", qm2::vorn_service::checkout_question_text(*preflight),
          preflight->has_changes ? "Continue and Discard Changes" : "Continue"}))
    return false;
  // Cancelable until the checkout's own refresh begins (it switches the flag off then).
  HistoryOperation op{"checkout_commit", "Checkout", "undo", true};
  auto done = run.operate<void>(
      op, [&](const vcs::OperationContext& control) -> std::expected<void, vcs::VcsErrorKind> {
        auto checked_out = qm2::vorn_service::checkout_revision(*vorn, revision, control);
        if (!checked_out) return checked_out;
        for (const char* event : {"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                                  "vcs://state/branches"})
          (void)qm2::operations::emit_empty_event(run.events(), event);
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace

CommandResult body_checkout_commit(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    if (run.project().kind == ProjectKind::Vorn) return checkout_vorn_revision(call, run);
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    // The question depends on this list. If it cannot be had, the command ends with an error
    // instead of asking without knowing whether files would be lost.
    auto changes = gs::ensure_changes(**git);
    if (!changes) return std::unexpected(qm2::operations::operation_error_text(changes.error()));
    bool has_changes = false;
    // Folder nodes and nodes with an empty path do not count as changes. One file is enough for
    // the warning, so a tree of two folders and one changed file sets the flag and stops the
    // search there.
    for (const auto& node : changes->tree.nodes)
      if (!node.path.empty() && node.kind == vcs::GitEntryKind::File) {
        has_changes = true;
        break;
      }
    if (!run.confirmed(
            vcs::ConfirmPrompt{"Checkout Commit", checkout_commit_description(has_changes),
                               has_changes ? "Continue and Discard Changes" : "Continue"}))
      return false;
    const std::string commit = text_arg(call, "commitId");
    HistoryOperation op{"checkout_commit", "Checkout", "undo", true};
    auto done = run.operate<void>(op, [&](const vcs::OperationContext& control) {
      return gs::checkout_commit(**git, commit, control);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

// Restores files of one commit and answers the outcome as JSON. The kinds differ in how they
// select: Git runs the selection against the commit's file list whatever its form, while Vorn
// takes explicit paths as given and lists the commit just for the other form.
CommandResult body_restore_commit_files(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const std::string commit = text_arg(call, "commitId");
    const auto mode = gs::parse_restore_mode(text_arg(call, "mode"));
    // A Vorn restore cannot be stopped part way; a Git one stops before its next file.
    HistoryOperation op{"restore_commit_files", "Restore Files", "restore",
                        run.project().kind == ProjectKind::Git};
    if (run.project().kind == ProjectKind::Vorn) {
      auto vorn = run.project().vorn ? run.project().vorn->vorn_service() : nullptr;
      if (!vorn) return std::unexpected(command_unavailable_text(call.name()));
      std::vector<std::string> selected;
      if (const auto* paths = std::get_if<PathsSelection>(&*call.selection)) {
        selected = paths->paths;
      } else {
        auto files = qm2::vorn_service::list_commit_files(*vorn, commit);
        if (!files) return std::unexpected(vcs::display_vcs_error(files.error()));
        selected = gs::apply_commit_selection(*files, service_selection(*call.selection));
      }
      // The Vorn call takes a flag instead of a mode: keep_original becomes true and the other
      // modes become false.
      const bool keep = *mode == vcs::RestoreMode::keep_original;
      auto restored = run.operate<vcs::RestoreOutcome>(
          op,
          [&](const vcs::OperationContext& control)
              -> std::expected<vcs::RestoreOutcome, vcs::VcsErrorKind> {
            // restore_task receives the event sink as an argument, so this branch emits nothing
            // itself, unlike the Vorn commit and checkout.
            auto out = qm2::vorn_service::restore_task(vorn, commit, selected, keep, control,
                                                       run.events());
            if (!out) return std::unexpected(std::move(*out.error()));
            return *out;
          });
      if (!restored) return std::unexpected(std::move(restored.error()));
      return vcs::to_json(*restored);
    }
    if (run.project().kind != ProjectKind::Git)
      return std::unexpected(command_unavailable_text(call.name()));
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    auto files = gs::list_commit_files((*git)->repo(), commit);
    if (!files) return std::unexpected(vcs::display_vcs_error(files.error()));
    const auto selected = gs::apply_commit_selection(*files, service_selection(*call.selection));
    auto restored = run.operate<gs::RestoreOutcome>(op, [&](const vcs::OperationContext& control) {
      return gs::git_restore_commit_files(**git, commit, selected, *mode, control);
    });
    if (!restored) return std::unexpected(std::move(restored.error()));
    return gs::to_json(*restored);
  });
}

}  // namespace desktop
