/*
 * Turns a selection of paths into a revision and can then push it to the server. The commit half
 * takes a turn that keeps other commits of the project waiting, drops refused paths, runs the
 * hooks, then unstages, stages and commits in that order. The push half refuses early when no
 * server is configured, runs the attempt through the sign-in retry and reloads the project's state
 * afterwards. submit_changes chains the two: the revision and branch id found by the commit feed
 * the push, and a failed push becomes part of the outcome instead of an error.
 */
#include "qm2-vorn-service/actions/submit.hpp"

#include <cstdio>

#include "facilities/text/white_space.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-operations/folder_probe.hpp"
#include "qm2-vcs/path_key.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn-service/explain.hpp"
#include "qm2-vorn-service/hooks.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/changed_files.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/file_stage.hpp"
#include "vorn/local_command_wait.hpp"
#include "vorn/revision_commit.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
using vcs::VcsErrorKind;

namespace {

// The plain-text kind of a revision metadata value.
constexpr std::int32_t kTextMetadata = 6;

VcsErrorKind nothing_to_commit() { return VcsErrorKind{VcsErrorKind::NothingToCommit{}}; }

// The commit's step context: its own relay mapped into [start, start + span) of the
// operation.
OpContext step_context(const vcs::ProgressScope& whole, float start, float span,
                       const vcs::CancelToken& token) {
  return vcs::spawn_progress_forwarder(vcs::progress_scope_sub(whole, start, span), token);
}

// Moves the operation to the start of the step about to run, so it shows where it is.
void step_begins(const OpContext& step) {
  // The zero belongs to the step's own relay, so it shows as the step's start in the whole: for
  // the staging step that is 5 percent.
  vcs::progress_relay_send(step.progress, vcs::ProgressUpdate::percent(0));
}

// Commits what is staged, in one of two ways: plainly when there is no user name, or with the name
// attached as revision metadata. Both go through run_backend_op, so the caller reads the same kind
// of event list either way.
std::expected<vorn_backend::EventList, VcsErrorKind> run_commit(
    const fs::path& root, const std::string& identity, const std::optional<std::string>& user,
    const std::string& message, const OpContext& ctx) {
  auto globals = vorn_backend::new_call_globals_flagged(root, identity);
  std::string name;
  if (user) name = std::string(facilities::text::trim_white_space(*user));
  // A missing user and one made only of white space end up the same here, so no blank name is
  // written into the metadata.
  if (name.empty()) {
    vorn::VornRevisionCommitArgs args;
    args.message = message;
    return vorn_backend::run_backend_op("commit", std::move(globals), std::move(args), ctx);
  }
  // No service request carries a commit with metadata: it always runs here.
  vorn::VornRevisionCommitWithMetadataArgs args{
      message, {std::string(kUserMetadataKey)}, {std::move(name)}, {kTextMetadata}};
  // The callable owns the message and the metadata through its capture and ignores the request it
  // is handed. That is why the arguments passed to run_backend_op below are left at their
  // defaults.
  const vorn_backend::BackendCall with_metadata =
      [args = std::move(args)](vorn::EventHandler handler, vorn::VornCallGlobals g,
                               vorn::CallRequest, const vorn::CallRunOptions& options) {
        return vorn::call_commit_with_metadata(std::move(handler), std::move(g), args, options);
      };
  return vorn_backend::run_backend_op("commit", std::move(globals), vorn::VornRevisionCommitArgs{},
                                      ctx, with_metadata);
}

// A selected path as the status names it: relative to the root, in its normal spelling.
std::string relative_selection(const fs::path& root, const std::string& selected) {
  // The slash at the end keeps a sibling folder from matching: with root /w/proj, the path
  // /w/proj2/a is not taken as lying inside it.
  const std::string prefix = root.string() + "/";
  if (selected.starts_with(prefix)) return vcs::normal_path(selected.substr(prefix.size()));
  return vcs::normal_path(selected);
}

// Takes out of `selection` the paths no commit can take; those and the ones below a selected
// folder are what the commit leaves out.
std::vector<vorn_backend::RefusedPath> take_out_refused(
    const fs::path& root, const std::vector<vorn_backend::RefusedPath>& refused,
    std::vector<std::string>& selection) {
  std::vector<vorn_backend::RefusedPath> out;
  // With nothing refused the selection stays untouched, and no path has to be normalised.
  if (refused.empty()) return out;
  std::vector<std::string> relative;
  relative.reserve(selection.size());
  for (const auto& s : selection) relative.push_back(relative_selection(root, s));
  // Marks entries by index, because the comparison uses the normalised spellings while the
  // selection must keep the caller's own.
  std::vector<bool> drop(selection.size(), false);
  for (const auto& r : refused) {
    const std::string path = vcs::normal_path(r.path);
    bool covered = false;
    for (std::size_t i = 0; i < relative.size(); ++i) {
      // An exact match removes the entry itself. A selected folder stays, since its other files
      // can still be committed, but the refused path below it counts as covered.
      if (relative[i] == path) {
        drop[i] = true;
        // An empty relative path stands for the root and covers everything. Otherwise the slash
        // test keeps whole names apart: "src" covers "src/a.txt" but not "src2/a.txt". Equal paths
        // were handled above, so the index lies inside the path.
        covered = true;
      } else if (relative[i].empty() ||
                 (path.starts_with(relative[i]) && path[relative[i].size()] == '/')) {
        covered = true;
      }
    }
    // Refused paths outside the selection are not reported, as the user did not ask for them.
    // Being inside the entry loop's parent, this adds a path once even when several entries cover
    // it.
    if (covered) out.push_back(r);
  }
  std::vector<std::string> kept;
  // The entries are moved out, so the old vector is only fit to be replaced, as happens right
  // after the loop.
  for (std::size_t i = 0; i < selection.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(selection[i]));
  selection = std::move(kept);
  return out;
}

// A revision the commit wrote, and the branch (32 hex digits; empty when the commit did not
// say) it wrote it to.
struct Committed {
  std::string revision;
  std::string branch;
};

// Commits exactly the chosen paths and returns the revision with its branch. left_out may be null;
// when given, it is filled before the later checks, so the caller has the list even if the result
// is NothingToCommit.
std::expected<Committed, VcsErrorKind> commit_selection(
    VornProjectService& service, const OpContext& ctx, const std::string& message,
    const std::vector<std::string>& chosen, std::vector<vorn_backend::RefusedPath>* left_out) {
  std::vector<std::string> selection = chosen;
  if (selection.empty()) return std::unexpected(nothing_to_commit());
  // The commit and the reloads after it wait on the server one bound in all.
  const vorn::LocalCommandWait bound;
  const fs::path root = service.state()->root();
  // Held from the check of the staged state to the revision's store flush: another commit of
  // this project waits until this one has committed exactly what it staged.
  auto taken = service.take_commit_turn(ctx.token);
  if (!taken) return std::unexpected(vorn_backend::cancelled_error());
  // Kept in an optional so that the turn can be given up before the function ends; on an early
  // return its destructor does the same.
  std::optional<VornProjectService::CommitTurn> turn(std::move(*taken));
  auto status = vorn_backend::branch_info(root, service.identity_email(), ctx, true);
  if (!status) return std::unexpected(std::move(status.error()));
  if (vorn_backend::merge_pending(*status))
    return std::unexpected(VcsErrorKind{VcsErrorKind::MergeInProgress{}});
  {
    auto refused = take_out_refused(root, status->refused, selection);
    if (left_out) *left_out = std::move(refused);
  }
  // Checked a second time because every chosen path may have been a refused one.
  if (selection.empty()) return std::unexpected(nothing_to_commit());

  // The hooks run before anything is unstaged or staged, so one that refuses leaves the staged
  // state as it was. The first refusal ends the commit and its text becomes the error.
  for (const auto& hook : service.operation_hooks()) {
    if (auto ready = hook->before(root); !ready)
      return std::unexpected(
          VcsErrorKind{VcsErrorKind::CommandFailed{1, std::move(ready.error()), nullptr}});
  }

  const vcs::ProgressScope whole = vcs::progress_scope_full(ctx);
  // The three spans add up to the whole: unstaging fills 0 to 5 percent, staging 5 to 80 and
  // committing 80 to 100. Changing one means shifting the starts after it.
  const OpContext unstaging = step_context(whole, 0.0f, 0.05f, ctx.token);
  const OpContext staging = step_context(whole, 0.05f, 0.75f, ctx.token);
  const OpContext committing = step_context(whole, 0.8f, 0.2f, ctx.token);

  Committed committed;
  // Declared outside the block because the files found staged are needed by after_commit, once the
  // hold is gone.
  vorn_backend::VornBranchStatus staged;
  {
    auto hold = service.take_operation_hold();
    step_begins(unstaging);
    // Clears what was staged earlier, by the user or another tool; otherwise it would go into this
    // revision along with the selection.
    if (auto cleared = vorn_backend::unstage_all(root, service.identity_email(), unstaging);
        !cleared)
      return std::unexpected(std::move(cleared.error()));

    vorn::VornFileStageArgs stage;
    stage.paths = vorn_backend::paths_to_cstring_list(root, selection);
    step_begins(staging);
    auto stage_run = vorn_backend::run_backend_op(
        "stage", vorn_backend::new_call_globals_flagged(root, service.identity_email()),
        std::move(stage), staging);
    // Flushed before the result is looked at, so a failed stage run is flushed as well. The commit
    // and the push below keep the same order.
    vorn_backend::store_flush(root);
    if (!stage_run) return std::unexpected(std::move(stage_run.error()));

    // Asks again what is staged now, since selected paths may have had no changes. If nothing is
    // left to commit, this ends before the library is asked for a revision.
    auto after = vorn_backend::branch_info(root, service.identity_email(), ctx, false);
    if (!after) return std::unexpected(std::move(after.error()));
    if (committed_paths(after->files).empty()) return std::unexpected(nothing_to_commit());
    staged = std::move(*after);

    step_begins(committing);
    auto commit_run =
        run_commit(root, service.commit_identity(),
                   service.provider().environment()->current_qm_user(), message, committing);
    vorn_backend::store_flush(root);
    if (!commit_run) return std::unexpected(std::move(commit_run.error()));
    auto id = vorn_backend::committed_revision_from_events(*commit_run);
    if (!id) return std::unexpected(std::move(id.error()));
    committed.revision = std::move(*id);
    committed.branch = vorn_backend::committed_branch_from_events(*commit_run);
    // The branch seen just before the commit stands in when the events name none; the turn is
    // still held at this point.
    if (committed.branch.empty()) committed.branch = staged.branch_id;
  }
  // Given up before the follow-up work, so a waiting commit need not sit through it.
  turn.reset();

  if (auto done = after_commit(service, ctx.progress, committed.revision, staged.files); !done)
    return std::unexpected(std::move(done.error()));
  return committed;
}

}  // namespace

std::expected<std::string, VcsErrorKind> commit_changes(
    VornProjectService& service, const OpContext& ctx, const std::string& message,
    const std::vector<std::string>& selection, std::vector<vorn_backend::RefusedPath>* left_out) {
  auto committed = commit_selection(service, ctx, message, selection, left_out);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return std::move(committed->revision);
}

// Collects the pushed revisions in event order, which lets submit_changes take the last one as the
// server's newest. A single event with the merge flag marks the whole push as merged.
PushOutcome push_outcome_from_events(const vorn_backend::EventList& events) {
  PushOutcome out;
  for (const auto& e : events) {
    if (e.name != "branchPushRevisionPushEnd") continue;
    const auto record = vorn_backend::event_record(e);
    std::string signature = vorn_backend::field_text(record, "newRemoteRevision");
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold.
    for (char& c : signature) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.revisions.push_back(
        {std::move(signature), vorn_backend::field_u64(record, "newRemoteRevisionNumber")});
    if (vorn_backend::field_flag(record, "fastForwardMerged")) out.fast_forward_merged = true;
  }
  return out;
}

namespace {

void warn_refresh(std::string_view message, const VcsErrorKind& error) {
  logging::emit("app", logging::Level::Warn,
                {{"message", std::string(message)}, {"error", vcs::display_vcs_error(error)}});
}

// One full push: makes sure the pull state is loaded, pushes, then refreshes what the push
// changed. An error from the change or history reload is returned even though the push itself went
// through.
std::expected<PushOutcome, VcsErrorKind> push_attempt(VornProjectService& service,
                                                      const OpContext& ctx,
                                                      const std::optional<std::string>& branch,
                                                      bool fast_forward_merge) {
  // A load that reports success is not taken as proof; the state is tested again, and the push
  // does not start without it.
  if (!service.state()->pull_state.is_loaded()) {
    if (auto loaded = service.load_changes(true); !loaded)
      return std::unexpected(std::move(loaded.error()));
    if (!service.state()->pull_state.is_loaded())
      return std::unexpected(
          VcsErrorKind{VcsErrorKind::Internal{"pull_state not loaded after load_changes"}});
  }
  const fs::path root = service.state()->root();
  PushOutcome outcome;
  {
    // No operation hold: a push writes no file the watcher reports, and the user's edits made
    // while it waits on the server must reach the change list.
    vorn::VornBranchPushArgs args;
    args.branch = branch.value_or("");
    args.fast_forward_merge = fast_forward_merge ? 1 : 0;
    auto run = vorn_backend::run_backend_op(
        "push", vorn_backend::new_call_globals(root, service.identity_name()), std::move(args),
        ctx);
    vorn_backend::store_flush(root);
    if (!run) return std::unexpected(std::move(run.error()));
    outcome = push_outcome_from_events(*run);
  }
  // Should the server not answer the lists below, a list read later still has the pushed head.
  service.note_pushed(branch && !branch->empty() ? branch : std::nullopt);
  // The push has happened by now, so the operation stops offering to cancel during the reloads.
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message("Updating workspace\u2026"));
  // Failing to refresh the remote heads or the branch list is only logged, while the change list
  // and the history must load for the attempt to succeed.
  if (auto heads = refresh_remote_heads(service); !heads)
    warn_refresh("vorn: refresh_remote_heads after push failed", heads.error());
  if (auto changes = service.load_changes(true); !changes)
    return std::unexpected(std::move(changes.error()));
  if (auto history = service.load_history(); !history)
    return std::unexpected(std::move(history.error()));
  if (auto branches = service.load_branches(); !branches)
    std::fprintf(stderr, "vorn: load_branches after push failed: %s\n",
                 vcs::display_vcs_error(branches.error()).c_str());
  return outcome;
}

}  // namespace

std::expected<PushOutcome, VcsErrorKind> push_changes(VornProjectService& service,
                                                      const OpContext& ctx,
                                                      const std::optional<std::string>& branch,
                                                      bool fast_forward_merge) {
  // A project with no server (none configured, or a local repository's placeholder address)
  // is told so; the library would try the placeholder and report a lost connection.
  if (!operations::read_vorn_server_url(service.state()->root())) {
    // The same code and text go into the error and into its attached class, so both describe the
    // failure alike.
    constexpr std::int32_t kNoRemote = 14;
    const std::string text = "No remote configured";
    return std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{
        kNoRemote, text, std::make_shared<const vcs::VornErrorClass>(kNoRemote, text)}});
  }
  // The whole attempt is handed over as a callable, so a repeated run starts again from the pull
  // state check with an empty outcome.
  auto pushed = with_auth_retry<PushOutcome>(service.auth_hook(), service.login_hook(), [&] {
    return push_attempt(service, ctx, branch, fast_forward_merge);
  });
  if (pushed) return pushed;
  return std::unexpected(explain_error(std::move(pushed.error()), service.state()->root()));
}

nlohmann::ordered_json submit_outcome_json(const SubmitOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SubmitOutcome::Pushed>) {
          out["type"] = "pushed";
          out["commit_id"] = v.commit_id;
        } else if constexpr (std::is_same_v<V, SubmitOutcome::FastForwardMerged>) {
          out["type"] = "fastForwardMerged";
          out["commit_id"] = v.commit_id;
          out["server_revision"] = v.server_revision;
        } else if constexpr (std::is_same_v<V, SubmitOutcome::CommittedNotPushed>) {
          out["type"] = "committedNotPushed";
          out["commit_id"] = v.commit_id;
          out["error"] = v.error;
        } else {
          // This branch takes whatever alternative is not named above, so a new one added to
          // SubmitOutcome would be written as nothingToCommit until it gets its own case.
          out["type"] = "nothingToCommit";
        }
      },
      outcome.value);
  // The key is present only when something was left out, so readers must treat its absence as an
  // empty list.
  if (!outcome.left_out.empty()) {
    nlohmann::ordered_json left = nlohmann::ordered_json::array();
    for (const auto& r : outcome.left_out) left.push_back({{"path", r.path}, {"reason", r.reason}});
    out["left_out"] = std::move(left);
  }
  return out;
}

// Commits, then pushes to the branch the commit went to. An error is returned only when the commit
// stage fails; once that has succeeded, the result is an outcome that carries the revision.
std::expected<SubmitOutcome, VcsErrorKind> submit_changes(VornProjectService& service,
                                                          const OpContext& ctx,
                                                          const std::string& message,
                                                          const std::vector<std::string>& selection,
                                                          bool fast_forward_merge,
                                                          const NullEventEmitter& emit) {
  std::vector<vorn_backend::RefusedPath> left_out;
  auto committed = commit_selection(service, ctx, message, selection, &left_out);
  if (!committed) {
    // Having nothing to commit is an ordinary outcome here. The refused paths go with it, which
    // explains the case where every selected path was refused.
    if (committed.error().is<VcsErrorKind::NothingToCommit>())
      return SubmitOutcome{SubmitOutcome::NothingToCommit{}, std::move(left_out)};
    return std::unexpected(std::move(committed.error()));
  }
  const std::string& revision = committed->revision;
  SubmitOutcome outcome;
  outcome.left_out = std::move(left_out);
  // The branch the revision went to, by its id: another window may have switched the copy
  // (or renamed the branch) since, and the current branch would not hold the revision.
  std::optional<std::string> branch;
  if (!committed->branch.empty()) branch = committed->branch;
  auto pushed = push_changes(service, ctx, branch, fast_forward_merge);
  if (!pushed) {
    // The revision exists locally even though the push failed, so the caller gets its id together
    // with the error text.
    outcome.value =
        SubmitOutcome::CommittedNotPushed{revision, vcs::display_vcs_error(pushed.error())};
  } else if (pushed->fast_forward_merged) {
    // The last pushed revision is reported as the server's; the text is empty when the events
    // listed none.
    outcome.value = SubmitOutcome::FastForwardMerged{
        revision, pushed->revisions.empty() ? "" : pushed->revisions.back().signature};
  } else {
    outcome.value = SubmitOutcome::Pushed{revision};
  }
  // The emitter may be empty. The events also go out after a failed push, because the commit alone
  // has changed the state; the early returns above send none.
  if (emit) {
    for (const char* event : {"vcs://state/history", "vcs://state/changes", "vcs://state/tree",
                              "vcs://state/pull_state", "vcs://state/branches"})
      emit(event);
  }
  return outcome;
}

}  // namespace qm2::vorn_service
