/*
 * Carries out history actions on one repository: undoing commits into the index and working tree,
 * deleting a tag, moving the branch back past a commit, and bringing files back from a commit.
 * Undo, dissolve and restore first resolve what they will touch, then hold service.service_guard()
 * in an inner scope while git changes the repository, and call refresh_git_state once that scope
 * has ended. Commit ids and tag names that are empty or start with '-' are turned away where they
 * are checked, because git would read such a word as an option. The restore works on a list of
 * paths, which list_commit_files and apply_commit_selection can supply.
 */
#include "qm2-git-service/actions/history.hpp"
#include "local_common.hpp"
#include "qm2-git-service/actions/operations.hpp"

#include <unordered_set>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/paths.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/provider/resolve.hpp"
#include "qm2-git/provider/sequencer.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-git/writability.hpp"

namespace qm2::git_service {

namespace {

using namespace local_detail;
using vcs::VcsErrorKind;
using Code = git::GitFileStatus::Code;

// Passes a newly made cancel token instead of the caller's, so a user's cancel cannot stop the
// command halfway through a change.
std::expected<git::GitOutput, VcsErrorKind> run_fresh(
    const git::GitRepoHandles& repo, std::vector<std::string> args,
    git::GitLockMode mode = git::GitLockMode::Locked) {
  return git::run_git_command(command(repo, std::move(args), mode), vcs::CancelToken());
}

VcsErrorKind internal(std::string text) {
  return VcsErrorKind{VcsErrorKind::Internal{std::move(text)}};
}

// Replaces git's own error when undoing two or more commits fails; by then the reset has removed
// the conflicts, so there is nothing left to resolve in place.
constexpr std::string_view kSeveralFailed =
    "Conflicts encountered while undoing multiple commits. Please undo each commit individually "
    "to resolve conflicts.";

}  // namespace

// Reverts the ids in the order given, without committing, so the result is left as local changes.
// Several commits are all or nothing, while a single one that hits conflicts leaves them in the
// working tree and counts as success. Files are prefetched first, while the work can still be
// cancelled.
std::expected<void, vcs::VcsErrorKind> git_undo_commits(
    GitServicePort& service, const std::vector<std::string>& commit_ids,
    const vcs::OperationContext& control, const std::function<void()>& mark_not_cancelable) {
  const auto& repo = service.repo();
  for (const auto& id : commit_ids)
    if (id.empty() || id.starts_with('-'))
      return std::unexpected(git::option_like_revision_error(id));
  const bool several = commit_ids.size() >= 2;
  // Staged changes are refused here because the clean-up after a failure is "reset --merge", which
  // would throw them away together with the partial revert. Unstaged and untracked files do not
  // block the undo.
  if (several) {
    auto status = git::git_status(repo, vcs::CancelToken());
    if (!status) return std::unexpected(std::move(status.error()));
    for (const auto& e : status->entries) {
      if (e.index_status.code != Code::Unchanged && e.index_status.code != Code::Untracked)
        return std::unexpected(VcsErrorKind{VcsErrorKind::UncommittedChanges{}});
    }
  }
  const auto full = vcs::progress_scope_full(control);
  {
    // The prefetch reports into the first 0.8 of the progress and listens to the caller's token;
    // the revert gets the remaining 0.2 and a token of its own.
    auto prep =
        vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.0f, 0.8f), control.token);
    std::unordered_set<std::string> affected;
    for (const auto& id : commit_ids) {
      auto changes = git::commit_changed_files(repo, id);
      if (!changes) return std::unexpected(std::move(changes.error()));
      for (auto& c : *changes) {
        // Undoing a rename writes the old path back, so both names are needed. The set drops paths
        // that several commits share.
        if (!c.kind.from.empty()) affected.insert(c.kind.from);
        affected.insert(std::move(c.path));
      }
    }
    std::vector<std::filesystem::path> paths(affected.begin(), affected.end());
    git::lfs_prefetch_paths(repo, paths, std::move(prep));
  }
  // Called after the last cancelable step and before the first revert, so the caller can withdraw
  // its cancel option in time. An empty function is allowed.
  if (mark_not_cancelable) mark_not_cancelable();
  auto band =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.8f, 0.2f), vcs::CancelToken());
  std::optional<VcsErrorKind> failure;
  {
    auto guard = service.service_guard();
    for (const auto& id : commit_ids) {
      // Stops at the first failure. With ids A, B, C and a failing B, the inverse of A is already
      // applied and C is not tried; the reset below then takes A back out as well.
      auto out = run_fresh(repo, {"revert", "--no-commit", id});
      if (!out) {
        failure = git::check_git_output(std::move(out.error()));
        break;
      }
    }
    // A revert with --no-commit leaves git in a reverting state even without conflicts, so success
    // has to end that state. A single failed revert takes neither branch, which keeps its
    // conflicts and state for the user.
    if (!failure) {
      (void)git::revert_quit(repo);
    } else if (several) {
      (void)run_fresh(repo, {"reset", "--merge"});
    }
  }
  const std::vector<VcsStateSection> sections = {VcsStateSection::history, VcsStateSection::changes,
                                                 VcsStateSection::tree};
  if (!failure) return service.refresh_git_state(sections, control);
  // Only asked for a single commit, since the reset has already cleared the unmerged entries of a
  // longer undo.
  const bool stopped_on_conflicts = !several && git::has_unmerged_paths(repo, band);
  (void)service.refresh_git_state(sections, control);
  if (several) return std::unexpected(internal(std::string(kSeveralFailed)));
  // One commit: a revert that stopped on conflicts is left for the user to resolve; any other
  // failure (an unknown id, local changes in the way) is the result.
  if (stopped_on_conflicts) return {};
  return std::unexpected(std::move(*failure));
}

// Deletes the local tag first, so an unknown name fails before the remote is contacted. Without an
// "origin" remote the local deletion is the whole job.
std::expected<void, vcs::VcsErrorKind> git_delete_tag(GitServicePort& service,
                                                      std::string_view name,
                                                      const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  const std::string tag(name);
  if (tag.empty() || tag.starts_with('-'))
    return std::unexpected(git::option_like_revision_error(tag));
  auto run = [&](std::vector<std::string> args) -> std::expected<void, VcsErrorKind> {
    auto out = git::run_git_command(command(repo, std::move(args)), control.token);
    if (!out) return std::unexpected(git::check_git_output(std::move(out.error())));
    return {};
  };
  if (auto deleted = run({"tag", "-d", tag}); !deleted) return deleted;
  if (git::remote_url(repo, "origin")) {
    // The full ref name keeps the push from matching a branch of the same name: tag "v1" is sent
    // as "refs/tags/v1".
    if (auto pushed = run({"push", "origin", "--delete", "refs/tags/" + tag}); !pushed)
      return pushed;
  }
  return service.refresh_git_state({VcsStateSection::history}, control);
}

// Moves the current branch to the parent of the last id, so the list must end with the oldest
// commit. The other ids are not read: on A-B-C with {C, B} the branch goes back to A, and whatever
// lies above B leaves it.
std::expected<void, vcs::VcsErrorKind> dissolve_commits_body(
    GitServicePort& service, const std::vector<std::string>& commit_ids) {
  if (commit_ids.empty()) return std::unexpected(internal("dissolve: no commit given"));
  const auto& repo = service.repo();
  const std::string& oldest = commit_ids.back();
  if (oldest.empty() || oldest.starts_with('-'))
    return std::unexpected(git::option_like_revision_error(oldest));
  // The "^{commit}" suffix follows an annotated tag to its commit and makes a tree or blob fail.
  if (!git::rev_parse_verify(repo, oldest + "^{commit}"))
    return std::unexpected(internal("dissolve: not a commit: " + oldest));
  // Exits with failure when the commit is not in the history of HEAD; without this check the
  // branch could jump to an unrelated line. A commit is its own ancestor, so the tip itself
  // passes.
  if (!run_fresh(repo, {"merge-base", "--is-ancestor", oldest, "HEAD"}, git::GitLockMode::Unlocked))
    return std::unexpected(internal("dissolve: " + oldest + " is not on the current branch"));
  const std::string parent_rev = oldest + "^";
  // Starts out as success, so the update-ref path below sets it only on failure.
  std::expected<void, VcsErrorKind> moved;
  {
    auto guard = service.service_guard();
    if (git::rev_parse_verify(repo, parent_rev)) {
      moved = git::reset_head_to(repo, parent_rev, false);
    } else {
      // Only a verified root commit on a branch: with a detached HEAD "update-ref -d HEAD"
      // would delete the HEAD file itself.
      auto parents = run_fresh(repo, {"rev-list", "--parents", "-n", "1", oldest + "^{commit}"},
                               git::GitLockMode::Unlocked);
      // The output is the commit id followed by its parents, separated by spaces, so a line
      // without a space means no parents. This separates a real root from a parent lookup that
      // failed for another reason.
      const bool root = parents && parents->stdout_text.find(' ') == std::string::npos &&
                        !parents->stdout_text.empty();
      // Fails when HEAD is detached. On a branch, deleting the ref through HEAD leaves the branch
      // without commits, while the index and files stay as they were.
      const bool symbolic =
          run_fresh(repo, {"symbolic-ref", "-q", "HEAD"}, git::GitLockMode::Unlocked).has_value();
      if (!root) {
        moved = std::unexpected(internal("dissolve: cannot find the parent of " + oldest));
      } else if (!symbolic) {
        moved = std::unexpected(internal("dissolve: a root commit needs a current branch"));
      } else if (auto out = run_fresh(repo, {"update-ref", "-d", "HEAD"}); !out) {
        moved = std::unexpected(git::check_git_output(std::move(out.error())));
      }
    }
  }
  if (!moved) return moved;
  return service.refresh_git_state(
      {VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree,
       VcsStateSection::branches, VcsStateSection::pull_state},
      vcs::OperationContext{});
}

// Counts the commits that dissolving back to `oldest` would take off the branch; nullopt means the
// count could not be made.
std::optional<std::uint64_t> count_dissolved_commits(const git::GitRepoHandles& repo,
                                                     std::string_view oldest) {
  if (oldest.empty() || oldest.starts_with('-')) return std::nullopt;
  if (!git::rev_parse_verify(repo, std::string(oldest) + "^{commit}")) return std::nullopt;
  const std::string parent = std::string(oldest) + "^";
  // On A-B-C, oldest B gives "A..HEAD" and 2. Oldest A has no parent to exclude, so plain "HEAD"
  // counts all 3.
  const std::string range =
      git::rev_parse_verify(repo, parent) ? parent + "..HEAD" : std::string("HEAD");
  // The range holds `oldest` itself whenever it is an ancestor of HEAD: 0 is a failed count.
  const auto n = git::count_range_commits(repo, range);
  if (n == 0) return std::nullopt;
  return n;
}

// Deleted files are left out because the commit holds no content for them that could be restored.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> list_commit_files(
    const git::GitRepoHandles& repo, std::string_view commit) {
  auto changes = git::commit_changed_files(repo, commit);
  if (!changes) return std::unexpected(std::move(changes.error()));
  std::vector<std::string> out;
  for (auto& c : *changes)
    if (c.kind.code != git::ChangeKind::Code::Deleted) out.push_back(std::move(c.path));
  return out;
}

// An explicit path list is returned as it is, without comparing it with the commit's files;
// git_restore_commit_files does that filtering. The other form keeps the order of commit_files and
// drops the excluded names.
std::vector<std::string> apply_commit_selection(const std::vector<std::string>& commit_files,
                                                const CommitSelection& selection) {
  if (const auto* paths = std::get_if<CommitSelection::Paths>(&selection.value))
    return paths->paths;
  const auto& all = std::get<CommitSelection::All>(selection.value);
  const std::unordered_set<std::string> excluded(all.excluded.begin(), all.excluded.end());
  std::vector<std::string> out;
  for (const auto& f : commit_files)
    if (!excluded.contains(f)) out.push_back(f);
  return out;
}

// Narrows the selection twice: to paths the commit holds, then to those that differ from the
// working tree. With 5 selected, 1 not in the commit and 1 already identical, 3 are restored and 2
// count as skipped.
std::expected<RestoreOutcome, vcs::VcsErrorKind> git_restore_commit_files(
    GitServicePort& service, std::string_view commit, const std::vector<std::string>& selected,
    RestoreMode mode, const vcs::OperationContext& control) {
  const auto& repo = service.repo();
  const auto say = [&](const char* text) {
    vcs::progress_relay_send(control.progress, vcs::ProgressUpdate::message(text));
  };
  say("Classifying files...");
  auto files = list_commit_files(repo, commit);
  if (!files) return std::unexpected(std::move(files.error()));
  const std::unordered_set<std::string> in_commit(files->begin(), files->end());
  std::vector<std::string> to_restore;
  for (const auto& p : selected)
    if (in_commit.contains(p)) to_restore.push_back(p);
  RestoreOutcome outcome{0, selected.size()};
  if (to_restore.empty()) return outcome;

  std::vector<std::string> args = {"diff", "--name-only", std::string(commit)};
  // A long selection would make the command line too long, so above the limit the whole commit is
  // compared and the output is filtered through `wanted` instead.
  const bool on_line = to_restore.size() <= git::kPathsOnCommandLine;
  if (on_line) {
    args.emplace_back("--");
    args.insert(args.end(), to_restore.begin(), to_restore.end());
  }
  // Makes git take the paths literally; otherwise a file called "a[1].txt" would be treated as a
  // pattern.
  auto diff = git::run_git_command(
      git::git_command_env(command(repo, std::move(args), git::GitLockMode::Unlocked),
                           "GIT_LITERAL_PATHSPECS", "1"),
      control.token);
  if (!diff) return std::unexpected(git::check_git_output(std::move(diff.error())));
  const std::unordered_set<std::string> wanted(to_restore.begin(), to_restore.end());
  std::vector<std::string> changed;
  std::string_view text = diff->stdout_text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (on_line || wanted.contains(std::string(line))) changed.emplace_back(line);
  }
  // The comparison keeps the unsigned subtraction from wrapping. A path selected twice appears
  // once in the diff, so its repeat counts as skipped.
  outcome.skipped = selected.size() > changed.size() ? selected.size() - changed.size() : 0;
  if (changed.empty()) return outcome;

  std::vector<std::filesystem::path> changed_paths(changed.begin(), changed.end());
  // Checked before the first write, so one file in use refuses the whole restore while nothing has
  // changed yet. Other kinds of issue do not stop it.
  if (mode == RestoreMode::overwrite) {
    say("Checking file locks...");
    for (const auto& issue : git::check_writability(repo.repo_dir, changed_paths)) {
      if (issue.kind == git::WritabilityIssueKind::InUse)
        return std::unexpected(internal("Cannot restore: file is locked by another application: " +
                                        facilities::text::path_to_utf8_lossy(issue.path)));
    }
  }
  say("Restoring files...");
  {
    auto guard = service.service_guard();
    if (mode == RestoreMode::overwrite) {
      if (auto r = git::checkout_paths(repo, commit, changed_paths, control.token); !r)
        return std::unexpected(r.error());
      outcome.restored = changed.size();
    } else {
      // Files are written one at a time, with the token checked before each, so a cancel takes
      // effect between files.
      for (const auto& p : changed) {
        if (control.token.is_cancelled())
          return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
        auto written = git::restore_file_copy(repo, commit, p, control.token);
        if (!written) return std::unexpected(std::move(written.error()));
        ++outcome.restored;
      }
    }
  }
  if (auto r =
          service.refresh_git_state({VcsStateSection::changes, VcsStateSection::tree}, control);
      !r)
    return std::unexpected(r.error());
  return outcome;
}

}  // namespace qm2::git_service
