/*
 * Carries out the branch commands of an open project: create, switch, delete, rename, merge,
 * preview, refresh, list and view, plus worktree removal. Each body reads its arguments from the
 * call and follows either the Git or the Vorn service, as the project's kind decides. Bodies that
 * go through run_history_command get a HistoryRun, which gives them the project, the event sink
 * and operate for registered operations; refresh, list and view take their service from
 * open_service instead. Refusals come before an operation is started, and state events go out only
 * after the work has succeeded. Failures travel back as text, successes as JSON.
 */
#include "desktop/branch_commands.hpp"

#include <qm2-git-service/actions/branches.hpp>
#include <qm2-git-service/actions/operations.hpp>
#include <qm2-git-service/actions/working_copy.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/binary_detector.hpp>
#include <qm2-git/provider/queries.hpp>
#include <qm2-vcs/prompt_broker.hpp>
#include <qm2-vorn-service/actions/branches.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/ops/branch_archive.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/changed_files.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include <map>

#include <qm2-operations/operation_error.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/history_frame.hpp"
#include "desktop/viewed_branch.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/line_diff.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
namespace vcs = qm2::vcs;

// A missing key or a value that is not a boolean throws from here; there is no default to fall
// back on.
bool bool_arg(const Call& call, const char* key) { return call.args.at(key).get<bool>(); }

// Turns a result without a value into a command answer: success becomes JSON null, failure the
// display text of the error.
CommandResult displayed(const std::expected<void, vcs::VcsErrorKind>& done) {
  if (!done) return std::unexpected(vcs::display_vcs_error(done.error()));
  return nullptr;
}

// The open project's service, for the commands that run outside the history frame (no
// command-log records): its Git service, or on a Vorn project its Vorn service.
struct OpenService {
  // Filled for a Git project only. After open_service has succeeded exactly one of the two
  // pointers is set, so callers test vorn and otherwise use git without a further check.
  std::shared_ptr<gs::GitService> git;
  std::shared_ptr<qm2::vorn_service::VornProjectService> vorn;
};
// Resolves the call's project and takes a shared reference to its service, which keeps the service
// alive for as long as the caller holds the result.
std::expected<OpenService, std::string> open_service(const Call& call) {
  auto project = lookup_project(*call.state, uuid_arg(call, "projectId"));
  if (!project) return std::unexpected(std::move(project.error()));
  OpenService out;
  // Kind and pointer are both tested: a project whose part for its kind is absent falls through to
  // the refusal below instead of being dereferenced.
  if ((*project)->kind == ProjectKind::Git && (*project)->git)
    out.git = (*project)->git->git_service();
  if ((*project)->kind == ProjectKind::Vorn && (*project)->vorn)
    out.vorn = (*project)->vorn->vorn_service();
  // This refusal is what lets callers treat an empty vorn as proof that git is set.
  if (!out.git && !out.vorn) return std::unexpected(command_unavailable_text(call.name()));
  return out;
}

}  // namespace

void emit_project_state_event(qm2::operations::AppHandle& app, std::string_view section,
                              const facilities::text::Uuid& project) {
  (void)app.emit(
      "vcs://state/" + std::string(section),
      facilities::json::dump_lossy(nlohmann::json(facilities::text::uuid_to_string(project))));
}

// Creates the branch and checks it out as well, which is what the final true asks for;
// create_vorn_branch passes false there when no checkout is wanted. The service comes by value, so
// this call holds its own share while the operation runs.
std::expected<void, vcs::VcsErrorKind> create_branch_task(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service,
    const vcs::OperationContext& context, std::string name) {
  auto created = qm2::vorn_service::branch_create_op(*service, context, name, true);
  // Gives up this call's share before the result is handed back; the caller still holds its own
  // pointer.
  service.reset();
  name.clear();
  return created;
}

// Starts the merge under the operation's context. Conflicts are an outcome in the value, not an
// error, so callers must look at the value even on success.
std::expected<qm2::vorn_service::MergeStartOutcome, vcs::VcsErrorKind> merge_branch_task(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service,
    const vcs::OperationContext& context, std::string source, bool online) {
  auto merged = qm2::vorn_service::merge_start_op(*service, context, source, online);
  service.reset();
  source.clear();
  return merged;
}

namespace {

// The whole working state changed: the five sections a branch move touches, in `order`.
void emit_sections(HistoryRun& run, std::initializer_list<std::string_view> order) {
  // Events leave one by one in the order of the list, so the order written at the call site is the
  // order of sending. A list may also name a single section, as after a create without checkout.
  for (std::string_view section : order)
    emit_project_state_event(run.events(), section, run.project_id());
}

// Has two routes. Without a checkout the working copy stays as it is, so the branch is made
// directly, no operation is registered and only the branch list is announced. With a checkout the
// work runs as an operation and all sections the move touches are announced.
CommandResult create_vorn_branch(HistoryRun& run, const std::string& name, bool checkout) {
  auto vorn = vorn_project_service_of(run);
  if (!vorn) return std::unexpected(std::move(vorn.error()));
  if (!checkout) {
    if (auto done =
            qm2::vorn_service::branch_create_op(**vorn, vcs::OperationContext{}, name, false);
        !done)
      return displayed(done);
    emit_sections(run, {"branches"});
    return nullptr;
  }
  HistoryOperation op{"checkout_branch", "Create Branch", "gitBranch", false};
  // The lambda borrows the service pointer and the name by reference; create_branch_task then
  // copies both, so its reset and clear leave these untouched.
  auto done = run.operate<void>(op, [&](const vcs::OperationContext& control) {
    return create_branch_task(*vorn, control, name);
  });
  // An error from operate is already text, so it is passed on without going through displayed.
  if (!done) return std::unexpected(std::move(done.error()));
  emit_sections(run, {"branches", "changes", "history", "tree", "pull_state"});
  return nullptr;
}

}  // namespace

// Creates a branch, optionally from a start point and optionally checking it out. The arguments
// are read before the project's kind is looked at, so all of them must be well formed on either
// kind.
CommandResult body_create_branch(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const std::string name = text_arg(call, "name");
    const auto start = optional_text_arg(call, "startPoint");
    const bool checkout = bool_arg(call, "checkout");
    if (run.project().kind == ProjectKind::Vorn) {
      // Refused rather than ignored: otherwise the branch would silently start somewhere other
      // than where the caller asked.
      if (start) return std::unexpected("Vorn branch create does not support a start point");
      return create_vorn_branch(run, name, checkout);
    }
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    if (auto done = gs::create_branch(**git, name, start, checkout); !done)
      return std::unexpected(vcs::display_vcs_error(done.error()));
    // A checkout changes the working state as well, so all five sections are announced; without
    // one this body sends no event on the Git path.
    if (checkout)
      for (std::string_view section : {"branches", "changes", "history", "tree", "pull_state"})
        emit_project_state_event(run.events(), section, run.project_id());
    return nullptr;
  });
}

namespace {

// The timeline follows `branch` (none: the checked-out one); what was built for the branch
// viewed before is dropped.
void view_git_branch(gs::GitServiceState& state, std::optional<std::string> branch) {
  // The timeline is cleared before the name changes. In the other order a reader coming between
  // the two steps could find the new branch name beside the timeline of the old one.
  state.timeline.replace(std::nullopt);
  *state.viewed_branch.write() = std::move(branch);
}

// The changed files the question about local changes counts: the cached changes' files and
// submodules (folders and links are not counted), else every entry git's status lists.
std::expected<std::uint64_t, vcs::VcsErrorKind> changed_file_count(gs::GitService& git) {
  if (auto cached = git.state()->changes.get()) {
    // With one folder node, two files in it and one submodule this gives 3. A node with an empty
    // path is left out whatever its kind.
    std::uint64_t count = 0;
    for (const auto& node : cached->tree.nodes)
      if (!node.path.empty() &&
          (node.kind == vcs::GitEntryKind::File || node.kind == vcs::GitEntryKind::Submodule))
        ++count;
    return count;
  }
  // Reached only when no changes are cached. The cancel token is made on the spot and kept by
  // nobody here, so this status run cannot be cancelled from outside.
  auto status = qm2::git::git_status(git.repo(), vcs::CancelToken());
  if (!status) return std::unexpected(std::move(status.error()));
  return status->entries.size();
}

// What the user wants done with local changes before a switch: nothing to ask when there are
// none; otherwise the answer ("abort", also for no listener or a dropped reply, is none).
std::expected<bool, vcs::VcsErrorKind> ask_bring_changes(const HistoryRun& run,
                                                         std::uint64_t changed) {
  // With no changes the user is not disturbed, and false means that nothing is to be brought
  // along.
  if (changed == 0) return false;
  const auto answer = run.answer(vcs::DirtyWorkingCopyPrompt{
      "Switch branch", "You have changed files. What should happen with them?", changed,
      "gitBranch"});
  // An abort is turned into the Cancelled error, so the caller ends the switch through the same
  // path as its other refusals.
  if (answer == vcs::PromptResponse::Abort)
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}});
  // Whatever answer is left other than BringChanges gives false; the flag goes to
  // gs::switch_branch unchanged.
  return answer == vcs::PromptResponse::BringChanges;
}

// The checks and the question come before the operation: a refusal registers none.
CommandResult switch_git_branch(HistoryRun& run, const std::string& name) {
  // Switches a Git project in fixed steps: reset the view, refuse when loading, merging or
  // rebasing, count the changes, ask, and only then register the operation with the answer in
  // hand.
  auto found = git_service_of(run);
  if (!found) return std::unexpected(std::move(found.error()));
  gs::GitService& git = **found;
  // Runs ahead of the checks, so the timeline follows the checked-out branch again even when the
  // switch is then refused or cancelled.
  view_git_branch(*git.state(), std::nullopt);
  // Uses the operation error text, so a refusal given before the operation is worded by the same
  // function as the preview's errors.
  auto refused = [](const vcs::VcsErrorKind& error) -> CommandResult {
    return std::unexpected(qm2::operations::operation_error_text(error));
  };
  if (git.is_loading()) return refused(gs::still_loading_error());
  // The two checks rest on cached repository info. When none is cached they are skipped and the
  // switch goes on.
  if (auto info = git.state()->repo_info.get()) {
    if (info->is_merging) return refused(vcs::VcsErrorKind{vcs::VcsErrorKind::MergeInProgress{}});
    if (info->is_rebasing) return refused(vcs::VcsErrorKind{vcs::VcsErrorKind::RebaseInProgress{}});
  }
  auto changed = changed_file_count(git);
  if (!changed) return refused(changed.error());
  // The count is passed on because it decides whether there is a question at all and is shown in
  // it.
  auto bring = ask_bring_changes(run, *changed);
  if (!bring) return refused(bring.error());
  HistoryOperation op{"checkout_branch", "Switch Branch", "gitBranch", true};
  auto switched =
      run.operate<gs::BranchSwitchResult>(op, [&](const vcs::OperationContext& control) {
        // The value of bring is present here, as an abort or error has already returned above.
        return gs::switch_branch(git, name, *bring, control);
      });
  if (!switched) return std::unexpected(std::move(switched.error()));
  return gs::to_json(*switched);
}

}  // namespace

// Git projects leave for switch_git_branch, with its checks and its question about local changes.
// A Vorn project goes straight to the operation, without a prompt from this code.
CommandResult body_checkout_branch(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const std::string name = text_arg(call, "name");
    if (run.project().kind != ProjectKind::Vorn) return switch_git_branch(run, name);
    auto vorn = vorn_project_service_of(run);
    if (!vorn) return std::unexpected(std::move(vorn.error()));
    HistoryOperation op{"checkout_branch", "Switch Branch", "gitBranch", false};
    auto done = run.operate<void>(op, [&](const vcs::OperationContext& control) {
      return qm2::vorn_service::switch_branch(**vorn, name, control);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // Reached only after a successful switch; a failed one has returned above and announces
    // nothing.
    emit_sections(run, {"changes", "history", "tree", "pull_state", "branches"});
    nlohmann::ordered_json out;
    // The Vorn switch gives back no value, so both keys are sent as null to say that there is
    // nothing to report.
    out["stashPopError"] = nullptr;
    out["fastForwarded"] = nullptr;
    return out;
  });
}

// Deletes the local side, the remote side or both. A Vorn project archives the branch instead, and
// there the remote flag alone decides how far the archive reaches.
CommandResult body_delete_branch(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const std::string name = text_arg(call, "name");
    const bool local = bool_arg(call, "deleteLocal");
    const bool remote = bool_arg(call, "deleteRemote");
    // Reaches only the local delete of a Git project; neither the remote delete nor the Vorn
    // archive receives it.
    const bool force = bool_arg(call, "force");
    if (run.project().kind == ProjectKind::Vorn) {
      // Neither side chosen is a success with nothing done, settled before the service is even
      // looked up.
      if (!local && !remote) return nullptr;
      auto found = vorn_project_service_of(run);
      if (!found) return std::unexpected(std::move(found.error()));
      const auto& vorn = *found;
      // Archived rather than deleted. The local side alone stays in this copy: neither the
      // archive nor the list after it asks the server, which keeps its branch.
      const bool local_only = !remote;
      const auto root = vorn->state()->root();
      const auto ctx = qm2::vorn_backend::fresh_op_context();
      auto archived =
          local_only
              ? qm2::vorn_backend::branch_archive_local(root, vorn->identity_name(), name, ctx)
              : qm2::vorn_backend::branch_archive(root, vorn->identity_name(), name, ctx);
      if (!archived) return std::unexpected(vcs::vcs_error_user_message(archived.error()));
      // With deleteRemote false the archive is local and the list comes from the last known server
      // state. With deleteRemote true the full archive runs and the server is asked, whatever
      // deleteLocal says.
      const auto server = local_only ? qm2::vorn_service::ServerBranches::last_known
                                     : qm2::vorn_service::ServerBranches::asked;
      // By now the branch is archived. An error from here says that the list could not be loaded,
      // not that the branch was kept, and the event below is then not sent.
      if (auto listed = vorn->load_branches(server); !listed)
        return std::unexpected(vcs::vcs_error_user_message(listed.error()));
      emit_sections(run, {"branches"});
      return nullptr;
    }
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    // The local side goes first and its failure stops the command, so the remote branch is not
    // touched when the local one could not be deleted.
    if (local)
      if (auto done = gs::delete_local_branch(**git, name, force); !done) return displayed(done);
    // The name is mapped by remote_branch_name first. A failure here leaves an already deleted
    // local branch deleted.
    if (remote) return displayed(gs::delete_remote_branch(**git, gs::remote_branch_name(name)));
    return nullptr;
  });
}

// Renames on Git projects only. The Vorn refusal comes before the names are read, so it does not
// depend on the other arguments.
CommandResult body_rename_branch(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    if (run.project().kind == ProjectKind::Vorn)
      return std::unexpected("Vorn branches cannot be renamed.");
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    return displayed(gs::rename_branch(**git, text_arg(call, "oldName"), text_arg(call, "newName"),
                                       bool_arg(call, "pushToRemote")));
  });
}

namespace {

// A file side larger than this is not read for the preview: its path counts as a likely
// conflict.
constexpr std::uint64_t kPreviewMergeLimit = 16 * 1024 * 1024;

// Whether the merge would leave a conflict at a path both sides changed, decided as the merge
// decides it: two sides that came to the same content merge; a binary file, or a file one
// side deleted, conflicts; a text conflicts when its line merge against the base writes a
// conflict block. A side that cannot be read, or is too large to read here, counts as a
// conflict.
bool merge_would_conflict(const std::filesystem::path& root, const std::string& identity,
                          const std::string& path, const std::string& base, const std::string& ours,
                          const std::string& theirs, const vcs::ChangedPathRecord& incoming,
                          const vcs::ChangedPathRecord& local) {
  namespace vb = qm2::vorn_backend;
  // The cheap tests come first and files are read last. This one also covers a file deleted on
  // both sides: two absent contents compare equal, so that is no conflict.
  if (incoming.new_content == local.new_content) return false;
  // Judged by the name alone, which spares reading three revisions of a large binary file.
  if (qm2::git::is_binary_extension(std::filesystem::path(path))) return true;
  // Both sides deleted has already returned above, so here exactly one side lacks the file.
  if (!incoming.new_content || !local.new_content) return true;
  auto read = [&](const std::string& revision) -> std::optional<std::string> {
    // Reads one side with a limit of 16 * 1024 * 1024 = 16777216 bytes.
    auto bytes = vb::read_file_at_rev(root, identity, revision, path, kPreviewMergeLimit, 0,
                                      vb::fresh_op_context());
    if (!bytes) return std::nullopt;
    // The result is a variant. Any alternative other than the byte vector is not the whole
    // content, and a partial text must not be merged, so it counts as unread.
    const auto* whole = std::get_if<std::vector<std::uint8_t>>(&*bytes);
    if (!whole) return std::nullopt;
    return std::string(whole->begin(), whole->end());
  };
  // Starts as an empty text, not as an absent one. When both sides added the file there is no old
  // content to read, and the merge then runs against an empty base; only a failed read makes the
  // optional empty.
  std::optional<std::string> base_text = std::string();
  if (incoming.old_content || local.old_content) base_text = read(base);
  if (!base_text) return true;
  // The sides are read one at a time, so the first failure settles the answer and saves the
  // remaining reads.
  const auto ours_text = read(ours);
  if (!ours_text) return true;
  const auto theirs_text = read(theirs);
  if (!theirs_text) return true;
  // The earlier test knew only the file name; this one looks at the content, since binary data
  // under a text name cannot go through a line merge.
  if (ours_text->empty() || qm2::git::is_binary_file(path, *ours_text) ||
      qm2::git::is_binary_file(path, *theirs_text))
    return true;
  // Invalid UTF-8 is replaced before merging. Only the conflict flag is taken from the result, so
  // replaced characters are never written to a file.
  return facilities::text::merge_texts(facilities::text::utf8_lossy(*base_text),
                                       facilities::text::utf8_lossy(*ours_text),
                                       facilities::text::utf8_lossy(*theirs_text))
      .conflicts;
}

// What a merge of `source` would bring into the current branch of a Vorn project: the changes
// of each side since their merge base, and of the paths both changed, those the merge would
// leave conflicted and those it would merge. Renames and staged paths are not told apart here.
std::expected<gs::MergePreview, vcs::VcsErrorKind> vorn_merge_preview(
    qm2::vorn_service::VornProjectService& service, const std::string& source) {
  namespace vb = qm2::vorn_backend;
  const auto root = service.state()->root();
  const std::string identity = service.identity_name();
  // The revision in this status serves as our side for the merge base, the local changes and the
  // conflict check alike, so all three speak of the same state.
  auto status = vb::branch_info(root, service.identity_email(), vb::fresh_op_context(), false);
  if (!status) return std::unexpected(std::move(status.error()));
  auto theirs =
      qm2::vorn_service::resolve_merge_source_head(service, source, vb::fresh_op_context());
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  auto base = qm2::vorn_service::find_merge_base(root, identity, status->revision, *theirs,
                                                 vb::fresh_op_context());
  if (!base) return std::unexpected(std::move(base.error()));
  gs::MergePreview out;
  // Without a common base there is nothing to compare from, and the preview goes back as it was
  // constructed. This is an answer, not an error.
  if (!*base) return out;
  // Both change lists start at the same base: this one runs to their head, the next one to our
  // revision. Comparing the heads directly would not show which side made a change.
  auto incoming =
      vb::changed_files_between(root, identity, **base, *theirs, vb::fresh_op_context());
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  auto local =
      vb::changed_files_between(root, identity, **base, status->revision, vb::fresh_op_context());
  if (!local) return std::unexpected(std::move(local.error()));
  // The maps hold pointers into the two lists above, which must stay alive and unchanged until the
  // last loop is done.
  std::map<std::string, const vcs::ChangedPathRecord*> incoming_paths, local_paths;
  for (const auto& change : *incoming) {
    // Code 0 counts as added, 2 as deleted and everything else as modified: the codes 0, 1, 2, 2
    // give one added, one modified and two deleted.
    if (change.change == 0)
      ++out.added;
    else if (change.change == 2)
      ++out.deleted;
    else
      ++out.modified;
    incoming_paths.emplace(change.path, &change);
  }
  for (const auto& change : *local) local_paths.emplace(change.path, &change);
  // With incoming paths a, b, c and local paths b, c, d only b and c are examined. Changes made on
  // one side alone are in neither counter.
  for (const auto& [path, change] : incoming_paths) {
    const auto mine = local_paths.find(path);
    if (mine == local_paths.end()) continue;
    if (merge_would_conflict(root, identity, path, **base, status->revision, *theirs, *change,
                             *mine->second))
      ++out.potential_conflicts;
    else
      ++out.to_merge;
  }
  return out;
}

}  // namespace

// Both kinds fill the same preview, so the error text and the JSON below are shared. Nothing is
// registered as an operation.
CommandResult body_get_merge_preview(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    std::expected<gs::MergePreview, vcs::VcsErrorKind> preview;
    if (run.project().kind == ProjectKind::Vorn) {
      auto vorn = vorn_project_service_of(run);
      if (!vorn) return std::unexpected(std::move(vorn.error()));
      preview = vorn_merge_preview(**vorn, text_arg(call, "source"));
    } else {
      auto git = git_service_of(run);
      if (!git) return std::unexpected(git.error());
      // Refused while loading, before the repository is used to resolve the source.
      if ((*git)->is_loading())
        return std::unexpected(qm2::operations::operation_error_text(gs::still_loading_error()));
      const auto& repo = (*git)->repo();
      preview =
          gs::merge_preview_body(repo, gs::resolve_merge_source(repo, text_arg(call, "source")));
    }
    if (!preview) return std::unexpected(qm2::operations::operation_error_text(preview.error()));
    nlohmann::ordered_json out;
    out["modified"] = preview->modified;
    out["added"] = preview->added;
    out["deleted"] = preview->deleted;
    // The Vorn preview never sets this field or staged_paths, so for such a project they keep
    // their initial values.
    out["renamed"] = preview->renamed;
    out["to_merge"] = preview->to_merge;
    out["potential_conflicts"] = preview->potential_conflicts;
    out["staged_paths"] = preview->staged_paths;
    return out;
  });
}

CommandResult body_refresh_branches(Call& call) {
  auto service = open_service(call);
  if (!service) return std::unexpected(std::move(service.error()));
  if (service->vorn) {
    // The heads the load fetches are kept, and a pull state counted before them is counted
    // again: the counts read after this answer are the server's.
    if (auto loaded =
            service->vorn->load_branches(qm2::vorn_service::ServerBranches::asked_and_kept);
        !loaded)
      return displayed(loaded);
    // Only a history that was loaded before is loaded again; one never asked for stays unloaded.
    if (service->vorn->state()->history.is_loaded())
      if (auto loaded = service->vorn->load_history(); !loaded) return displayed(loaded);
    // Sent after both loads, so a listener that reads on this event finds the new list in place.
    emit_project_state_event(*event_handle(call), "branches", uuid_arg(call, "projectId"));
    return nullptr;
  }
  // The listener announces a successful refresh; a failed one is not the caller's concern.
  (void)service->git->refresh_git_state({gs::VcsStateSection::branches}, vcs::OperationContext{});
  return nullptr;
}

CommandResult body_list_branches(Call& call) {
  auto service = open_service(call);
  if (!service) return std::unexpected(std::move(service.error()));
  std::optional<std::vector<vcs::BranchInfo>> branches;
  // A list never loaded (the opening loads no branches) is loaded once, on either kind.
  if (service->vorn) {
    // A list loaded before is served only while the heads on disk are still the ones it was
    // loaded from: another process may have moved one.
    auto& vorn = *service->vorn;
    // The first call loads the list; later calls go through reload_moved_heads. Either way the
    // state is read again below, since the load itself returns no list.
    if (auto loaded =
            vorn.state()->branches.is_loaded() ? vorn.reload_moved_heads() : vorn.load_branches();
        !loaded)
      return displayed(loaded);
    branches = vorn.state()->branches.get();
  } else {
    branches = service->git->cached_branch_list();
    if (!branches) {
      if (auto loaded = service->git->refresh_git_state({gs::VcsStateSection::branches},
                                                        vcs::OperationContext{});
          !loaded)
        return displayed(loaded);
      // The refresh reports only success or failure, so the list has to be fetched from the cache
      // a second time.
      branches = service->git->cached_branch_list();
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (branches) {
    // out was made as an array just above, which get_ref requires; on another JSON type it would
    // throw.
    out.get_ref<nlohmann::ordered_json::array_t&>().reserve(branches->size());
    // The vector belongs to this call, so its elements can be moved out. If there is still no list
    // after loading, the answer is an empty array.
    for (auto& b : *branches) out.push_back(vcs::to_json(std::move(b)));
  }
  return out;
}

// Changes which branch is being looked at without checking it out. An absent branch argument
// returns the view to the checked-out one.
CommandResult body_set_viewed_branch(Call& call) {
  auto service = open_service(call);
  if (!service) return std::unexpected(std::move(service.error()));
  if (service->vorn) {
    auto done = set_vorn_viewed_branch(*service->vorn, optional_text_arg(call, "branch"),
                                       *event_handle(call), uuid_arg(call, "projectId"));
    if (!done) return std::unexpected(std::move(done.error()));
    return nullptr;
  }
  // The view must be set before the refresh, so that history and tree are loaded with the new
  // branch in place.
  view_git_branch(*service->git->state(), optional_text_arg(call, "branch"));
  // Unlike in body_refresh_branches, a failed refresh is reported, because the caller is waiting
  // for this branch's data.
  return displayed(service->git->refresh_git_state(
      {gs::VcsStateSection::history, gs::VcsStateSection::tree}, vcs::OperationContext{}));
}

CommandResult body_merge_branch(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const std::string source = text_arg(call, "source");
    const std::string strategy = text_arg(call, "strategy");
    if (run.project().kind == ProjectKind::Vorn) {
      // A project without a server address merges offline; a missing row has none.
      bool has_remote = false;
      // Without a projects database has_remote stays false. A failed lookup is an error, not a
      // reason to merge offline.
      if (call.state->projects_db) {
        auto row = call.state->projects_db->get_project_by_id(run.project_id());
        if (!row) return std::unexpected(row.error().message);
        has_remote = *row && (*row)->remote_url.has_value();
      }
      // Tested ahead of the general check so that a known but unsupported strategy gets its own
      // message.
      if (strategy == "rebase")
        return std::unexpected("Vorn projects don't support rebase merges; use a merge instead");
      if (strategy != "merge") return std::unexpected("unknown merge strategy: " + strategy);
      auto vorn = vorn_project_service_of(run);
      if (!vorn) return std::unexpected(std::move(vorn.error()));
      using Outcome = qm2::vorn_service::MergeStartOutcome;
      HistoryOperation op{"merge_branch", "Merge Branch", "mergeBranch", false};
      auto merged = run.operate<Outcome>(op, [&](const vcs::OperationContext& control) {
        return merge_branch_task(*vorn, control, source, has_remote);
      });
      if (!merged) return std::unexpected(std::move(merged.error()));
      emit_sections(run, {"changes", "history", "tree", "pull_state", "branches"});
      nlohmann::ordered_json out;
      // Conflicts are reported in a successful answer. An outcome that is neither of the two
      // tested here gives false for both keys.
      out["hasConflicts"] = *merged == Outcome::Conflicts;
      out["upToDate"] = *merged == Outcome::UpToDate;
      return out;
    }
    if (strategy != "merge" && strategy != "rebase")
      return std::unexpected("unknown merge strategy: " + strategy);
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    HistoryOperation op{"merge_branch", "Merge Branch", "mergeBranch", false};
    auto merged = run.operate<gs::MergeOutcome>(op, [&](const vcs::OperationContext& control) {
      // The strategy was checked above, so anything but "rebase" is "merge" here and one flag is
      // enough.
      return gs::git_merge_branch(**git, source, strategy == "rebase", control);
    });
    if (!merged) return std::unexpected(std::move(merged.error()));
    nlohmann::ordered_json out;
    out["hasConflicts"] = merged->has_conflicts;
    // Fixed, as nothing is read from the Git outcome for it; the key keeps the answer in the same
    // form as the Vorn one.
    out["upToDate"] = false;
    return out;
  });
}

CommandResult body_remove_worktree(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    if (run.project().kind == ProjectKind::Vorn)
      return std::unexpected("Vorn projects don't use worktrees");
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    const std::string path = text_arg(call, "path");
    HistoryOperation op{"remove_worktree", "Removing worktree", "trash", false};
    // The operation's context is not passed on, so a cancel given through it does not reach the
    // removal.
    auto removed = run.operate<bool>(
        op, [&](const vcs::OperationContext&) { return gs::remove_worktree_body(**git, path); });
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Leftover files still count as success; the caller tells the two cases apart by this string.
    return *removed ? "leftovers_on_disk" : "complete";
  });
}

}  // namespace desktop
