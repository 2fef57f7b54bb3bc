/*
 * Carries out the operations that rewrite the working copy: reverting files, resetting to a
 * commit, switching branches and finishing a merge, rebase, cherry-pick or revert once its
 * conflicts are gone. They share one pattern. Checks and LFS downloads come first, the changing
 * git commands then run under the service's operation guard, and the cached state is refreshed
 * after the guard is released. Switching is the longest path: it stashes changes, may fast-forward
 * the target, checks it out and can restore the stash.
 */
#include "qm2-git-service/actions/working_copy.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-logging/event.hpp>

#include "qm2-git/command.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/branches_tags.hpp"
#include "qm2-git/provider/paths.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/sequencer.hpp"
#include "qm2-git/provider/stash.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-git/writability.hpp"

namespace qm2::git_service {

namespace fs = std::filesystem;
namespace log = qm2::logging;
using S = VcsStateSection;
using Code = git::GitFileStatus::Code;

namespace {

vcs::VcsErrorKind internal(std::string text) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::move(text)}};
}
vcs::VcsErrorKind cancelled() { return vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}; }

void progress(const vcs::OperationContext& control, std::string text) {
  vcs::progress_relay_send(control.progress, vcs::ProgressUpdate::message(std::move(text)));
}

// Commands are built as Locked unless the caller says otherwise; the queries in this code ask for
// Unlocked.
git::GitCommand command(const git::GitRepoHandles& repo, std::vector<std::string> args,
                        git::GitLockMode mode = git::GitLockMode::Locked) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (auto& a : args) cmd = git::git_command_arg_owned(std::move(cmd), std::move(a));
  cmd.lock_mode = mode;
  return cmd;
}

// Used for short queries that should finish, so it takes no token from the operation. Trimming
// removes the line feed that git prints after a value, which would otherwise spoil comparisons and
// ref names built from it.
std::expected<std::string, vcs::VcsErrorKind> run_trimmed(const git::GitRepoHandles& repo,
                                                          std::vector<std::string> args,
                                                          git::GitLockMode mode) {
  auto out = git::run_git_command(command(repo, std::move(args), mode), vcs::CancelToken());
  if (!out) return std::unexpected(std::move(out.error()));
  return std::string(facilities::text::trim_white_space(out->stdout_text));
}

// The pointer refers into the given error, so it is valid only as long as that error lives. Null
// means the error was not a failed command and has no stderr text.
const std::string* failure_text(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f ? &f->stderr_text : nullptr;
}

std::vector<fs::path> as_paths(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

void log_event(log::Level level, const std::string& message,
               std::initializer_list<log::Field> extra = {}) {
  std::vector<log::Field> fields = {{"message", message}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  log::emit("app", level, fields);
}

// Written by length, since a string_view need not end in NUL. No line feed is added: callers put
// it in the text.
void default_diagnostic(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The newest stash entry's object, nothing when the stash list is empty.
std::optional<std::string> stash_top(const git::GitRepoHandles& repo) {
  // refs/stash points at the newest entry. With --quiet git prints no message when the ref is
  // absent; that failure and an empty answer both mean no entry.
  auto out = run_trimmed(repo, {"rev-parse", "--verify", "--quiet", "refs/stash"},
                         git::GitLockMode::Unlocked);
  if (!out || out->empty()) return std::nullopt;
  return *out;
}

// Whether "checkout <target> --" can find the target: a local or remote-tracking branch, a
// commit, or a branch of a remote from which git makes the local one.
bool checkout_target_known(const git::GitRepoHandles& repo, const std::string& target) {
  // The lookups go from the most likely to the broadest. The last one covers a branch that exists
  // only on a remote: for "topic" it matches refs/remotes/origin/topic, from which git checkout
  // can create the local branch.
  if (!std::holds_alternative<git::BranchTarget::Missing>(
          git::resolve_branch_ref(repo, target).value))
    return true;
  // The ^{commit} suffix peels a tag to its commit and rejects names of trees or blobs.
  // --end-of-options keeps a name with a leading dash from being read as an option.
  if (run_trimmed(repo,
                  {"rev-parse", "--verify", "--quiet", "--end-of-options", target + "^{commit}"},
                  git::GitLockMode::Unlocked))
    return true;
  auto remote = run_trimmed(
      repo, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/remotes/*/" + target},
      git::GitLockMode::Unlocked);
  // for-each-ref succeeds even when nothing matches, so the output has to be tested as well.
  return remote && !remote->empty();
}

// Maps the GitLocalOperations interface onto the git library's functions. It has no state of its
// own, so one instance can serve different repositories.
class ProviderLocalOperations final : public GitLocalOperations {
 public:
  std::expected<void, vcs::VcsErrorKind> stash_save(const git::GitRepoHandles& repo,
                                                    std::string_view message,
                                                    bool include_untracked,
                                                    bool keep_index) override {
    git::StashPushRequest request;
    request.message = std::string(message);
    request.include_untracked = include_untracked;
    request.keep_index = keep_index;
    return git::stash_push(repo, request);
  }
  std::expected<void, vcs::VcsErrorKind> checkout_branch_target(
      const git::GitRepoHandles& repo, std::string_view target,
      const vcs::OperationContext&) override {
    return git::switch_to_branch(repo, target);
  }
  std::expected<void, vcs::VcsErrorKind> pop_stash_entry(const git::GitRepoHandles& repo,
                                                         std::uint64_t index) override {
    return git::stash_pop(repo, index);
  }
  std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_rebase(
      const git::GitRepoHandles& repo, const vcs::OperationContext& control) override {
    return outcome(git::continue_rebase(repo, control.token));
  }
  std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_cherry_pick(
      const git::GitRepoHandles& repo) override {
    return outcome(git::continue_cherry_pick(repo));
  }
  std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_revert(
      const git::GitRepoHandles& repo) override {
    return outcome(git::continue_revert(repo));
  }

 private:
  // A step that stopped is not an error: git moved on and met new conflicts, which are handed
  // over. An error here means the step itself could not run.
  static std::expected<ContinueOutcome, vcs::VcsErrorKind> outcome(
      std::expected<git::ContinueStep, vcs::VcsErrorKind> step) {
    if (!step) return std::unexpected(std::move(step.error()));
    if (step->stopped)
      return ContinueOutcome{ContinueOutcome::MoreConflicts{std::move(step->conflicts)}};
    return ContinueOutcome{ContinueOutcome::Completed{}};
  }
};

}  // namespace

std::shared_ptr<GitLocalOperations> provider_local_operations() {
  return std::make_shared<ProviderLocalOperations>();
}

// Puts the selected paths back to their HEAD state. Status entries are first sorted into four
// lists (unstage, restore, remove, submodules), and a path may be in more than one. No file is
// touched until sorting, lock check and download are done, so a refusal up to there leaves the
// working copy as it was.
std::expected<void, vcs::VcsErrorKind> revert_files(GitService& service,
                                                    const std::vector<std::string>& selection,
                                                    const vcs::OperationContext& control) {
  const git::GitRepoHandles& repo = service.repo();
  progress(control, "Classifying files...");
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  vcs::PathSet selected(selection.begin(), selection.end());
  std::vector<std::string> unstage, restore, remove, submodules;
  for (const auto& e : status->entries) {
    // Work is driven by the status entries, so a selected path that has no changes is simply
    // passed over.
    if (!selected.contains(e.path)) continue;
    const Code x = e.index_status.code, y = e.worktree_status.code;
    // One conflicted path in the selection refuses the whole revert, since choosing a side is a
    // separate decision.
    if (x == Code::Conflicted || y == Code::Conflicted)
      return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::ConflictsInIndex{}});
    if (x == Code::Ignored || y == Code::Ignored) continue;
    // A submodule has its own repository and cannot be restored by a file checkout. It goes to the
    // submodule step, and its staged pointer is also unstaged where there is one.
    if (e.submodule_state) {
      if (x != Code::Unchanged) unstage.push_back(e.path);
      submodules.push_back(e.path);
      continue;
    }
    if (x != Code::Unchanged) unstage.push_back(e.path);
    // A path that the index added, or moved or copied a file to, has no content in HEAD to
    // check out (git refuses such a checkout): once unstaged it is new, and goes as new files
    // do, also when it was edited after staging. A staged move also gives its old path back.
    const bool new_in_index = x == Code::Added || x == Code::Renamed || x == Code::Copied;
    // For a staged move of a.txt to b.txt, both paths are unstaged, a.txt is restored from HEAD
    // and b.txt is removed.
    if (x == Code::Renamed && !e.index_status.from.empty()) {
      unstage.push_back(e.index_status.from);
      restore.push_back(e.index_status.from);
    }
    if (new_in_index || x == Code::Untracked || y == Code::Untracked) {
      remove.push_back(e.path);
    } else {
      // The worktree code wins and the index code is the fallback. A file staged as modified and
      // then left alone has y Unchanged and x Modified, so it is still restored.
      const Code s = y != Code::Unchanged ? y : x;
      if (s != Code::Unchanged) restore.push_back(e.path);
    }
  }
  // unstage needs no test of its own: each path put there also leads to an entry in one of the
  // other three lists.
  if (restore.empty() && remove.empty() && submodules.empty()) return {};

  progress(control, "Checking file locks...");
  // Only files that will be rewritten are tested. A file held open by another application stops
  // the revert before the index changes.
  for (const auto& issue : git::check_writability(repo.repo_dir, as_paths(restore)))
    if (issue.kind == git::WritabilityIssueKind::InUse)
      return std::unexpected(
          internal("Cannot revert: file is locked by another application: " + issue.path.string()));
  if (!restore.empty()) {
    progress(control, "Fetching LFS objects...");
    // Downloading here, before the guard is taken, keeps a slow transfer from blocking other
    // operations.
    git::lfs_prefetch_paths(repo, as_paths(restore), control);
  }
  progress(control, "Reverting files...");
  {
    // The order of steps matters. Unstaging comes first because git clean removes untracked files
    // only: a newly added file has to leave the index before it can be deleted.
    auto guard = service.operation_guard();
    if (!unstage.empty())
      if (auto r = git::unstage_paths(repo, as_paths(unstage)); !r) return r;
    // The token is looked at between steps. A cancel stops the steps that remain but does not undo
    // those already done.
    if (control.token.is_cancelled()) return std::unexpected(cancelled());
    if (!restore.empty())
      if (auto r = git::checkout_paths(repo, "HEAD", as_paths(restore), control.token); !r)
        return r;
    if (control.token.is_cancelled()) return std::unexpected(cancelled());
    // Names are passed in groups of 50 to keep each command line short; 120 files take three runs
    // of 50, 50 and 20.
    for (std::size_t at = 0; at < remove.size(); at += 50) {
      std::vector<std::string> args = {"clean", "-fd", "--"};
      for (std::size_t i = at; i < remove.size() && i < at + 50; ++i) args.push_back(remove[i]);
      // Literal names: an untracked "x*" must not take "xa" and "xb" with it.
      auto cmd = git::git_command_env(command(repo, std::move(args)), "GIT_LITERAL_PATHSPECS", "1");
      auto out = git::run_git_command(std::move(cmd), control.token);
      if (!out) return std::unexpected(git::check_git_output(std::move(out.error())));
    }
    if (control.token.is_cancelled()) return std::unexpected(cancelled());
    if (!submodules.empty()) {
      progress(control, "Resetting submodules...");
      for (const auto& path : submodules) {
        git::SubmoduleUpdate request{{fs::path(path)}, true, true, true};
        auto r = git::submodule_update(repo, request, control);
        if (!r) {
          const std::string* text = failure_text(r.error());
          // This message means git knows no such path, so there is nothing to reset and the loop
          // goes on. Another failure ends the revert with its error.
          if (!text || text->find("did not match any file") == std::string::npos) return r;
        }
        if (control.token.is_cancelled()) return std::unexpected(cancelled());
      }
    }
  }
  return refresh_git_state(service, {S::changes, S::tree}, control);
}

// Moves HEAD to the given commit. The download phase can be cancelled; the reset and the refresh
// after it run to the end, so that the cached state matches the files.
std::expected<void, vcs::VcsErrorKind> checkout_commit(GitService& service, std::string_view commit,
                                                       const vcs::OperationContext& control) {
  // The text reaches git as an argument, so one that could be read as an option is refused before
  // any command runs.
  if (is_unsafe_ref_text(commit)) return std::unexpected(git::option_like_revision_error(commit));
  const git::GitRepoHandles& repo = service.repo();
  const vcs::ProgressScope full = vcs::progress_scope_full(control);
  {
    const vcs::OperationContext prep =
        vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.0f, 0.8f), control.token);
    std::vector<std::string> changed;
    std::unordered_set<std::string> seen;
    // Collects the files changed by the current commit and by the target, each path once. The list
    // only serves the download, so a commit whose files cannot be listed is skipped without
    // failing the operation.
    for (std::string_view rev : {std::string_view("HEAD"), commit}) {
      auto files = git::commit_changed_files(repo, rev);
      if (!files) continue;
      for (auto& f : *files)
        if (seen.insert(f.path).second) changed.push_back(f.path);
    }
    git::lfs_prefetch_paths(repo, as_paths(changed), prep);
  }
  // From here on a cancel of the operation does not stop the reset.
  auto [reset_ctx, non_cancelable] =
      vcs::non_cancelable_relay(vcs::progress_scope_sub(full, 0.8f, 0.2f));
  (void)reset_ctx;
  std::expected<void, vcs::VcsErrorKind> reset;
  {
    auto guard = service.operation_guard();
    reset = git::reset_head_to(repo, commit, true);
  }
  if (!reset) return reset;
  // This context takes over the progress channel but not the token. After the reset, a late cancel
  // must not leave the old state on display.
  vcs::OperationContext fresh;
  fresh.progress = control.progress;
  return refresh_git_state(
      service, {S::history, S::changes, S::tree, S::branches, S::repo_info, S::pull_state}, fresh);
}

// Reads the two numbers of "rev-list --left-right --count": "0\t3\n" gives 0 and 3. A leading plus
// is accepted, pieces after the second are ignored, and a lone "3" or "x 3" gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right_counts(
    std::string_view text) {
  auto parse = [](std::string_view piece) -> std::optional<std::uint32_t> {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps v small enough for the next multiplication to fit in 64
      // bits. 4294967295 is accepted, 4294967296 is not.
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  };
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    // white_space_at returns the width in bytes of the white space found, or 0, so a character of
    // several bytes is stepped over whole.
    while (i < text.size() && facilities::text::white_space_at(text, i))
      i += facilities::text::white_space_at(text, i);
    std::size_t j = i;
    while (j < text.size() && !facilities::text::white_space_at(text, j)) ++j;
    // Trailing white space leaves i equal to j at the end of the text and adds no empty piece.
    if (j > i) pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  if (pieces.size() < 2) return std::nullopt;
  auto a = parse(pieces[0]), b = parse(pieces[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// Decides whether the target branch can be moved straight to its upstream before the switch. No
// plan is not an error; the switch then uses the branch as it stands.
std::optional<FastForwardPlan> plan_fast_forward(GitService& service, std::string_view target) {
  const git::GitRepoHandles& repo = service.repo();
  if (is_unsafe_ref_text(target)) return std::nullopt;
  const auto resolved = git::resolve_branch_ref(repo, target);
  const auto* local = std::get_if<git::BranchTarget::Local>(&resolved.value);
  if (local == nullptr) return std::nullopt;
  auto upstream =
      run_trimmed(repo, {"rev-parse", "--symbolic-full-name", local->name + "@{upstream}"},
                  git::GitLockMode::Unlocked);
  if (!upstream || upstream->empty()) return std::nullopt;
  // The three dots count the commits on one side only: the left number is local commits the
  // upstream lacks, the right one upstream commits the branch lacks.
  auto counts =
      run_trimmed(repo, {"rev-list", "--left-right", "--count", local->name + "..." + *upstream},
                  git::GitLockMode::Unlocked);
  if (!counts) return std::nullopt;
  auto parsed = parse_left_right_counts(*counts);
  // "0 3" gives a plan with behind 3. "1 3" has diverged and would need a merge, and "0 0" is
  // already level, so neither gets a plan.
  if (!parsed || parsed->second == 0 || parsed->first != 0) return std::nullopt;
  return FastForwardPlan{local->name, parsed->second, *upstream};
}

// Moves the branch ref alone and leaves the files untouched, which works because the branch is not
// checked out yet. The checkout that follows in switch_branch then writes the files of the newer
// commit.
std::expected<void, vcs::VcsErrorKind> apply_fast_forward(GitService& service,
                                                          const FastForwardPlan& plan) {
  const git::GitRepoHandles& repo = service.repo();
  const std::string ref = "refs/heads/" + plan.branch;
  // Tested again although the plan found it possible, because the branch may have moved since
  // then. Without this, update-ref would move the ref regardless and drop local commits from the
  // branch.
  if (!git::run_git_command(command(repo, {"merge-base", "--is-ancestor", ref, plan.upstream},
                                    git::GitLockMode::Unlocked),
                            vcs::CancelToken()))
    return std::unexpected(internal(plan.branch + " cannot be fast-forwarded to " + plan.upstream));
  auto where = run_trimmed(repo, {"for-each-ref", "--format=%(worktreepath)", ref},
                           git::GitLockMode::Unlocked);
  if (!where) return std::unexpected(git::check_git_output(std::move(where.error())));
  // If a worktree has this branch checked out, moving the ref would leave its files and index
  // behind the new commit, so the move is refused.
  if (!where->empty())
    return std::unexpected(internal(plan.branch + " is checked out at " + *where));
  auto moved = git::run_git_command(
      command(repo, {"update-ref", "-m", "checkout: fast-forward to " + plan.upstream, ref,
                     plan.upstream}),
      vcs::CancelToken());
  if (!moved) return std::unexpected(git::check_git_output(std::move(moved.error())));
  return {};
}

// Both keys are present in each result, with null for what did not happen, so a reader need not
// test for missing keys. Text goes through utf8_lossy because the JSON library throws on invalid
// UTF-8 when it writes a string.
nlohmann::ordered_json to_json(const BranchSwitchResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stashPopError"] =
      r.stash_pop_error ? nlohmann::ordered_json(facilities::text::utf8_lossy(*r.stash_pop_error))
                        : nlohmann::ordered_json(nullptr);
  if (r.fast_forwarded) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["branch"] = facilities::text::utf8_lossy(r.fast_forwarded->branch);
    f["commits"] = r.fast_forwarded->commits;
    j["fastForwarded"] = std::move(f);
  } else {
    j["fastForwarded"] = nullptr;
  }
  return j;
}

// Switches to the target and, if asked, brings pending changes along through a stash. The refusals
// for bad names, a running merge or rebase, and locked files come before the stash. A failed
// fast-forward or a failed stash pop does not fail the switch: the first goes to the diagnostics,
// the second also into the result.
std::expected<BranchSwitchResult, vcs::VcsErrorKind> switch_branch(
    GitService& service, std::string_view target_view, bool bring_changes,
    const vcs::OperationContext& control, const SwitchDiagnostics& diagnostics) {
  const SwitchDiagnostics say = diagnostics ? diagnostics : SwitchDiagnostics(default_diagnostic);
  const std::string target(target_view);
  if (is_unsafe_ref_text(target)) return std::unexpected(git::option_like_revision_error(target));
  GitLocalOperations* ops = service.local_operations();
  if (ops == nullptr) return std::unexpected(internal("local git operations unavailable"));
  const git::GitRepoHandles& repo = service.repo();
  progress(control, "Checking working copy\u2026");
  // Refused before the stash: a name git cannot check out would leave the changes stashed.
  if (!checkout_target_known(repo, target))
    return std::unexpected(internal("invalid reference: " + target));
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->is_merging)
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::MergeInProgress{}});
  if (status->is_rebasing)
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::RebaseInProgress{}});
  refresh_repo_info(service, *status);
  const bool has_changes = !status->entries.empty();
  const auto plan = plan_fast_forward(service, target);
  // With a plan the branch will sit at its upstream by the time it is checked out, so the files to
  // compare are those of the upstream, not of the old branch tip.
  const std::string compare = plan ? plan->upstream : target;
  std::vector<std::string> changed;
  // If the comparison fails, the list stays empty, and both the lock check and the LFS download
  // are skipped.
  if (auto listed = git::diff_name_only(repo, "HEAD.." + compare)) changed = std::move(*listed);
  if (!changed.empty()) {
    std::string locked;
    for (const auto& issue : git::check_writability(repo.repo_dir, as_paths(changed))) {
      if (issue.kind != git::WritabilityIssueKind::InUse) continue;
      if (!locked.empty()) locked += ", ";
      locked += issue.path.string();
    }
    if (!locked.empty())
      return std::unexpected(
          internal("Cannot switch \u2014 files are locked by another application: " + locked));
  }
  std::optional<std::string> stash_before;
  bool stashed = false;
  if (has_changes) {
    progress(control, "Stashing changes\u2026");
    // Taken before the save so that it can be compared afterwards. An unchanged top means nothing
    // was stored, and popping would then bring back an older, unrelated entry.
    stash_before = stash_top(repo);
    auto guard = service.operation_guard();
    // Untracked files are included and the index is not kept, so that neither blocks the checkout.
    auto r = ops->stash_save(repo, "Autostash on switching to " + target, true, false);
    if (!r) return std::unexpected(std::move(r.error()));
    // Only an entry this step made is ours to pop: a dirty submodule alone stashes nothing.
    stashed = stash_top(repo) != stash_before;
  }
  SwitchHookContext context{repo.repo_dir, target, std::nullopt};
  if (auto info = service.state()->repo_info.get()) context.previous_branch = info->branch;
  for (const auto& hook : service.hooks()) {
    auto r = hook->before_switch(context);
    if (!r)
      return std::unexpected(
          vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{1, r.error(), nullptr}});
  }
  const vcs::ProgressScope full = vcs::progress_scope_full(control);
  progress(control, "Fetching LFS objects\u2026");
  const vcs::OperationContext lfs =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.0f, 0.9f), control.token);
  if (!changed.empty()) git::lfs_prefetch_paths(repo, as_paths(changed), lfs);
  BranchSwitchResult result;
  {
    // One guard covers everything from the fast-forward to the pop, so no other guarded operation
    // can slip in and change what stash index 0 refers to.
    auto guard = service.operation_guard();
    if (plan) {
      progress(control, "Updating to server state\u2026");
      // fast_forwarded is set only when the ref has really moved. Otherwise the branch is checked
      // out at its old commit.
      if (auto r = apply_fast_forward(service, *plan))
        result.fast_forwarded = FastForwardInfo{plan->branch, plan->behind};
      else
        say("Failed to fast-forward " + plan->branch + " to " + plan->upstream + ": " +
            vcs::display_vcs_error(r.error()) + "\n");
    }
    progress(control, "Switching branch\u2026");
    // The checkout gets a token of its own: a cancel from the user does not interrupt it halfway
    // through the files.
    const vcs::OperationContext reporter = vcs::spawn_progress_forwarder(
        vcs::progress_scope_sub(full, 0.9f, 0.1f), vcs::CancelToken());
    if (auto r = ops->checkout_branch_target(repo, target, reporter); !r)
      return std::unexpected(std::move(r.error()));
    progress(control, "Updating submodules\u2026");
    // The submodule update ignores the operation's cancel too, and its result is dropped: the
    // branch has been switched by now, and that is what the caller is told.
    vcs::OperationContext own;
    own.progress = control.progress;
    (void)git::submodule_update(repo, git::SubmoduleUpdate{{}, true, true, false}, own);
    for (const auto& hook : service.hooks())
      if (!hook->after_switch(context)) break;
    // Without bring_changes the entry stays in the stash list, where the user can find it by its
    // autostash message.
    if (has_changes && bring_changes && stashed) {
      progress(control, "Restoring changes\u2026");
      if (auto r = ops->pop_stash_entry(repo, 0); !r) {
        // Git keeps the stash entry when a pop runs into conflicts, so the changes are not lost.
        // The error text goes into the result so that the caller can tell the user.
        const std::string text = vcs::display_vcs_error(r.error());
        say("Failed to pop stash after branch switch: " + text + "\n");
        result.stash_pop_error = text;
      }
    }
  }
  progress(control, "Refreshing\u2026");
  // As in checkout_commit, the refresh takes the progress channel but not the token, because HEAD
  // has already moved.
  vcs::OperationContext fresh;
  fresh.progress = control.progress;
  if (auto r = refresh_git_state(
          service, {S::history, S::changes, S::tree, S::branches, S::repo_info, S::pull_state},
          fresh);
      !r)
    return std::unexpected(std::move(r.error()));
  return result;
}

// Continues the running operation once no conflicts are left. True means it is finished. False
// means there was nothing to do yet, or that a continued operation met new conflicts.
std::expected<bool, vcs::VcsErrorKind> finalize_if_resolved(GitService& service,
                                                            const vcs::OperationContext& control) {
  using T = vcs::InProgressOperation::Type;
  if (service.is_loading())
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::StateNotReady{}});
  const git::GitRepoHandles& repo = service.repo();
  auto conflicts = git::list_conflicts(repo);
  if (!conflicts) return std::unexpected(std::move(conflicts.error()));
  if (!conflicts->empty()) {
    log_event(log::Level::Debug, "finalize_if_resolved: still conflicted, skipping",
              {{"count", static_cast<std::uint64_t>(conflicts->size())}});
    return false;
  }
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  enum class Step { Completed, Advanced };
  Step step = Step::Completed;
  {
    // The guard ends with this block, ahead of the refresh, and also covers the two early ways out
    // below.
    auto guard = service.operation_guard();
    GitLocalOperations* ops = service.local_operations();
    const T type = status->in_progress.type;
    // With no live operation there is nothing to commit or continue, and as nothing changed, the
    // refresh is skipped as well.
    if (type == T::None || type == T::Stale) {
      log_event(log::Level::Debug, "finalize_if_resolved: no in-progress op, nothing to finalize");
      return false;
    }
    if (type == T::Merge) {
      log_event(log::Level::Info, "finalize_if_resolved: dispatching finalize_merge");
      // --no-edit takes the merge message git has prepared, so no editor opens. Signing is
      // switched off for this one command, as it could wait for a passphrase; the -c setting has
      // to stand before the subcommand.
      auto out = git::run_git_command(
          command(repo, {"-c", "commit.gpgsign=false", "commit", "--no-edit"}), control.token);
      if (!out) return std::unexpected(std::move(out.error()));
    } else {
      // A merge is finished by a plain git command above, so the local operations are needed only
      // for the other three kinds.
      if (ops == nullptr) return std::unexpected(internal("local git operations unavailable"));
      const char* name = type == T::Rebase       ? "rebase"
                         : type == T::CherryPick ? "cherry-pick"
                                                 : "revert";
      const char* call = type == T::Rebase       ? "continue_rebase"
                         : type == T::CherryPick ? "continue_cherry_pick"
                                                 : "continue_revert";
      log_event(log::Level::Info, std::string("finalize_if_resolved: dispatching ") + call);
      auto outcome = type == T::Rebase       ? ops->continue_rebase(repo, control)
                     : type == T::CherryPick ? ops->continue_cherry_pick(repo)
                                             : ops->continue_revert(repo);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (const auto* more = std::get_if<ContinueOutcome::MoreConflicts>(&outcome->value)) {
        log_event(
            log::Level::Info,
            std::string("finalize_if_resolved: ") + name + " advanced, new conflicts surfaced",
            {{"count", static_cast<std::uint64_t>(more->conflicts.size())}});
        // The operation is still running with new conflicts to resolve, so the result will be
        // false although git has moved on.
        step = Step::Advanced;
      }
    }
  }
  std::vector<S> sections = {S::changes, S::tree, S::repo_info};
  // History and pull state are renewed only when the operation is complete. After a mere advance,
  // the changes, the tree and the repository record are enough to show the new conflicts.
  if (step == Step::Completed) {
    sections.push_back(S::history);
    sections.push_back(S::pull_state);
  }
  if (auto r = refresh_git_state(service, sections, control); !r) return std::unexpected(r.error());
  return step == Step::Completed;
}

}  // namespace qm2::git_service
