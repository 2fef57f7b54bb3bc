/*
 * Runs the git commands that talk to a remote or compare a branch with its upstream, and turns
 * their text output into values. Range queries fill a PullStateInfo, which git_pull uses to pick
 * between rebase and merge; the used_rebase flag it reports is the one conflicted_pointer_id needs
 * to tell the two sides of a conflict apart. Caller text is checked for option-like values before
 * it reaches a git command line. Commands that change something return git's error, while the
 * counting and listing helpers fall back to zero, an empty list or nullopt.
 */
#include "qm2-git/provider/remote.hpp"

#include <charconv>
#include <unordered_set>

#include "../text_util.hpp"
#include "common.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-git/provider/queries.hpp"
#include "restore_point.hpp"
#include "worktree_files.hpp"

namespace qm2::git {

using namespace provider_detail;
using detail::split_lines;
using detail::trim_unicode_space;

namespace {

// Passes the addresses of the caller's own strings, with null for an absent one, so a non-null
// result means the command must not be built and is read while those arguments are still alive.
const std::string* refused(const std::optional<std::string>& a,
                           const std::optional<std::string>& b = std::nullopt) {
  return first_option_like({a ? &*a : nullptr, b ? &*b : nullptr});
}

// Returns 0 for anything that is not wholly a number, so callers cannot tell a failed parse from a
// real zero. " +12\n" gives 12, while "12 x" and a value too large for 64 bits give 0.
std::uint64_t read_count(std::string_view text) {
  auto t = trim_unicode_space(text);
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Parsing stops at the first non-digit, so the end pointer is compared too; otherwise "12 x"
  // would pass as 12.
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

// Copies each line, because the views from split_lines would not outlive the command output they
// point into.
std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

}  // namespace

// Without a remote, git picks its own default. The result holds one entry for each ref update git
// reported, so an empty list means nothing was reported as changed, not that the fetch failed.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> fetch_remote(
    const GitRepoHandles& repo, const std::optional<std::string>& remote, bool prune, bool tags,
    const vcs::OperationContext& control) {
  if (const auto* bad = refused(remote)) return std::unexpected(option_like_revision_error(*bad));
  std::vector<std::string> args = {"fetch", "--progress"};
  if (remote) args.push_back(*remote);
  if (prune) args.emplace_back("--prune");
  if (tags) args.emplace_back("--tags");
  auto out = run_git_command_streaming(make(repo, std::move(args), GitLockMode::Unlocked),
                                       control.token, control.progress);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  std::vector<std::string> updates;
  // Git writes its ref report to stderr, mixed with progress text. The arrow marks the lines to
  // keep, such as "1a2b3c4..5d6e7f8  main -> origin/main".
  for (auto line : split_lines(out->stderr_text))
    if (line.find(" -> ") != std::string_view::npos) updates.emplace_back(trim_unicode_space(line));
  return updates;
}

// Reads the output of `git submodule foreach`, where a header names each submodule before its own
// output. "Entering 'a'", "1a2b fix", "Entering 'b'" gives only "a", since nothing follows the
// header of "b".
std::vector<std::string> parse_unpushed_submodules(std::string_view output) {
  std::vector<std::string> found;
  std::optional<std::string> current;
  for (auto line : split_lines(output)) {
    // The prefix is 10 characters long and itself ends in a quote, so the size test keeps a bare
    // prefix from passing as a header. "Entering 'libs/a'" has 17 characters, and substr(10, 6)
    // yields "libs/a".
    if (line.size() > 10 && line.starts_with("Entering '") && line.ends_with('\'')) {
      current = std::string(line.substr(10, line.size() - 11));
      continue;
    }
    // Text ahead of the first header belongs to no submodule and is skipped. A submodule with
    // several commits prints several lines, hence the duplicate test below, which also keeps the
    // order of first appearance.
    if (trim_unicode_space(line).empty() || !current) continue;
    if (std::find(found.begin(), found.end(), *current) == found.end()) found.push_back(*current);
  }
  return found;
}

// The upstream target is used only with set_upstream and then takes the place of branch. With
// neither, no ref is named and git's own push configuration decides. Force with branch "main" and
// no remote gives `push origin --force main`.
std::vector<std::string> push_args(const std::optional<std::string>& remote,
                                   const std::optional<std::string>& branch, bool force,
                                   bool set_upstream, const std::string& upstream_target) {
  std::vector<std::string> args = {"push", remote.value_or("origin")};
  if (force) args.emplace_back("--force");
  if (set_upstream) {
    args.emplace_back("--set-upstream");
    args.push_back(upstream_target);
  } else if (branch) {
    args.push_back(*branch);
  }
  return args;
}

// Checks the submodules before pushing, so that the remote does not receive a commit pointing at
// submodule commits nobody else can fetch. Only a check that ran and listed commits stops the
// push.
std::expected<void, vcs::VcsErrorKind> git_push(const GitRepoHandles& repo,
                                                const std::optional<std::string>& remote,
                                                const std::optional<std::string>& branch,
                                                bool force, bool set_upstream,
                                                const vcs::OperationContext& control) {
  if (const auto* bad = refused(remote, branch))
    return std::unexpected(option_like_revision_error(*bad));
  // `@{u}..HEAD` lists the commits a submodule has beyond its own upstream, so each line of log
  // output stands for one that is not pushed.
  if (auto check = run(make(repo, {"submodule", "foreach", "git log --oneline @{u}..HEAD"}),
                       control.token)) {
    const auto unpushed = parse_unpushed_submodules(check->stdout_text);
    if (!unpushed.empty()) {
      std::string message = "submodules have unpushed commits: ";
      for (std::size_t i = 0; i < unpushed.size(); ++i) {
        if (i) message += ", ";
        message += unpushed[i];
      }
      // The paths travel in the error kind as well as in the message, so a caller can use them
      // without parsing text. No git command failed here; the exit code 1 is supplied by hand.
      auto kind = GitErrorKind::of(GitErrorTag::SubmodulesNotPushed);
      for (const auto& p : unpushed) kind.paths.emplace_back(p);
      return std::unexpected(classified_command_failure(1, std::move(message), std::move(kind)));
    }
  }
  // Matters only with set_upstream: an explicit branch wins, then the checked-out branch name. On
  // a detached HEAD symbolic-ref fails and the literal "HEAD" stays.
  std::string target = "HEAD";
  if (set_upstream) {
    if (branch) {
      target = *branch;
    } else if (auto head = run(make(repo, {"symbolic-ref", "--short", "HEAD"}), control.token)) {
      const auto t = trim_unicode_space(head->stdout_text);
      if (!t.empty()) target = std::string(t);
    }
  }
  auto out =
      run_git_command_streaming(make(repo, push_args(remote, branch, force, set_upstream, target)),
                                control.token, control.progress);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

// Both names are checked before git runs, and --end-of-options makes git take what follows as
// names even if it starts with a dash.
std::expected<void, vcs::VcsErrorKind> rename_local_branch(const GitRepoHandles& repo,
                                                           std::string_view old_name,
                                                           std::string_view new_name) {
  for (auto t : {old_name, new_name})
    if (auto refused = refused_ref_text(t)) return std::unexpected(std::move(*refused));
  auto out = run_fresh(
      make(repo, {"branch", "-m", "--end-of-options", std::string(old_name), std::string(new_name)},
           GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

std::expected<void, vcs::VcsErrorKind> delete_remote_branch_run(const GitRepoHandles& repo,
                                                                std::string_view branch) {
  if (auto refused = refused_ref_text(branch)) return std::unexpected(std::move(*refused));
  // The full name limits the deletion to a branch; a short name could also match a tag on the
  // remote.
  const std::string ref = "refs/heads/" + std::string(branch);
  // A full ref name is deleted whether or not the remote has it: ask first, so that a branch
  // that is not there fails as the short name did.
  auto listed =
      run_fresh(make(repo, {"ls-remote", "--exit-code", "origin", ref}, GitLockMode::Unlocked));
  if (!listed) {
    auto error = std::move(listed.error());
    // With --exit-code, ls-remote ends with 2 when the remote answered but no ref matched. That
    // case gets the message and exit code 1 of a push by short name; other failures, such as an
    // unreachable remote, pass through unchanged.
    if (const auto* f = std::get_if<VcsErrorKind::CommandFailed>(&error.value);
        f && f->exit_code == 2)
      error = VcsErrorKind{VcsErrorKind::CommandFailed{
          1, "error: unable to delete '" + std::string(branch) + "': remote ref does not exist",
          nullptr}};
    return std::unexpected(check_git_output(std::move(error)));
  }
  auto out = run_fresh(
      make(repo, {"push", "origin", "--delete", "--end-of-options", ref}, GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

// Nullopt means the range was refused or the command failed or ran out of time; an empty vector
// means it ran and found no files. A file touched by several commits is listed once for each of
// them.
std::optional<std::vector<std::string>> list_range_files(
    const GitRepoHandles& repo, std::string_view range,
    std::optional<std::chrono::nanoseconds> timeout) {
  if (option_like(range)) return std::nullopt;
  // The empty format drops the commit headers, leaving only file names in the output.
  auto cmd =
      make(repo, {"log", std::string(range), "--name-only", "--format="}, GitLockMode::Unlocked);
  cmd.timeout = timeout;
  auto out = run_fresh(std::move(cmd));
  if (!out) return std::nullopt;
  return non_empty_lines(out->stdout_text);
}

// A refused range or failed command counts as 0, the same as an empty range, so callers that care
// must test for the upstream separately.
std::uint64_t count_range_commits(const GitRepoHandles& repo, std::string_view range) {
  if (option_like(range)) return 0;
  auto out =
      run_fresh(make(repo, {"rev-list", "--count", std::string(range)}, GitLockMode::Unlocked));
  return out ? read_count(out->stdout_text) : 0;
}

// Builds the hash set from the longer list and walks the shorter one, whose order the result
// follows. {x, y, x} and {z, x} give {x}, and the seen set drops repeats within the shorter list.
std::vector<std::string> collect_path_intersection(const std::vector<std::string>& a,
                                                   const std::vector<std::string>& b) {
  // Both lines must use the same test, so that lists of equal size still bind to one reference
  // each.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  const std::unordered_set<std::string> in_large(large.begin(), large.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& p : small)
    if (in_large.contains(p) && seen.insert(p).second) out.push_back(p);
  return out;
}

// Only ever raises the flag: one local change to an incoming file is enough, and without a match
// the earlier value stays.
void mark_pending_pull_conflicts(vcs::PullStateInfo& state,
                                 const std::vector<StatusEntry>& entries) {
  std::unordered_set<std::string> local;
  for (const auto& e : entries) local.insert(e.path);
  for (const auto& p : state.files_to_pull) {
    if (local.contains(p)) {
      state.has_conflicting_pending_changes = true;
      break;
    }
  }
}

// Works from the refs already in the repository and does not fetch, so the answer is as fresh as
// the last fetch. Null entries skip the check against pending local changes.
vcs::PullStateInfo compute_pull_state(const GitRepoHandles& repo,
                                      const std::vector<StatusEntry>* entries) {
  vcs::PullStateInfo s;
  auto incoming = list_range_files(repo, "HEAD..@{upstream}", std::chrono::seconds(30));
  // Set whenever the incoming listing gives no result, which includes a branch without an upstream
  // as well as the 30-second limit running out.
  s.timed_out = !incoming;
  if (incoming) s.files_to_pull = std::move(*incoming);
  if (auto outgoing = list_range_files(repo, "@{upstream}..HEAD", std::nullopt))
    s.files_to_push = std::move(*outgoing);
  s.commits_to_pull = count_range_commits(repo, "HEAD..@{upstream}");
  // Asked on its own because a count of 0 would look the same for a missing upstream and for a
  // branch that is level with it.
  const bool has_upstream =
      run_fresh(make(repo, {"rev-parse", "--abbrev-ref", "@{upstream}"}, GitLockMode::Unlocked))
          .has_value();
  if (has_upstream) {
    s.commits_to_push = count_range_commits(repo, "@{upstream}..HEAD");
  } else if (run_fresh(make(repo, {"symbolic-ref", "-q", "HEAD"}, GitLockMode::Unlocked))) {
    // Reached on a branch with no upstream. If there is a remote, commits that no remote-tracking
    // ref reaches count as unpushed: a new branch with 3 commits on top of origin/main gives 3. A
    // detached HEAD or a repository without remotes leaves the field as it was.
    auto remotes = run_fresh(make(repo, {"remote"}, GitLockMode::Unlocked));
    if (remotes && !detail::is_blank(remotes->stdout_text)) {
      auto n = run_fresh(
          make(repo, {"rev-list", "--count", "HEAD", "--not", "--remotes"}, GitLockMode::Unlocked));
      s.commits_to_push = n ? read_count(n->stdout_text) : 0;
    }
  }
  s.conflicting_paths = collect_path_intersection(s.files_to_pull, s.files_to_push);
  if (entries) mark_pending_pull_conflicts(s, *entries);
  // Rebase needs local commits to replay and no file changed on both sides. Two commits to push
  // with no shared file gives Rebase; the same two with one shared file, or nothing to push, gives
  // Merge.
  s.recommended_strategy = s.commits_to_push > 0 && s.conflicting_paths.empty()
                               ? vcs::PullStrategy::Rebase
                               : vcs::PullStrategy::Merge;
  return s;
}

std::uint64_t count_head_commits(const GitRepoHandles& repo, const vcs::OperationContext& control) {
  auto out = run(make(repo, {"rev-list", "--count", "HEAD"}, GitLockMode::Unlocked), control.token);
  return out ? read_count(out->stdout_text) : 0;
}

// With -z, paths arrive unquoted and separated by NUL, so unusual file names survive. A failed
// status gives an empty list, which reads as no conflicts.
std::vector<ConflictEntry> list_unmerged_paths(const GitRepoHandles& repo,
                                               const vcs::OperationContext& control) {
  auto out = run(make(repo, {"status", "--porcelain=v2", "-z"}), control.token);
  if (!out) return {};
  return parse_conflicts(out->stdout_text);
}

bool has_unmerged_paths(const GitRepoHandles& repo, const vcs::OperationContext& control) {
  return !list_unmerged_paths(repo, control).empty();
}

// Integrates commits that are already present locally; it does not fetch. A stop on conflicts is
// returned as a normal outcome with the unmerged paths left in place, while a cancelled step or
// another failure is rolled back and returned as an error.
std::expected<PullOutcome, vcs::VcsErrorKind> git_pull(const GitRepoHandles& repo,
                                                       const std::optional<std::string>& target,
                                                       std::optional<vcs::PullStateInfo> pull_state,
                                                       vcs::PullStrategy mode,
                                                       const vcs::OperationContext& control) {
  if (const auto* bad = refused(target)) return std::unexpected(option_like_revision_error(*bad));
  if (!pull_state) pull_state = compute_pull_state(repo, nullptr);
  bool rebase = false;
  // Even an explicit Rebase becomes a merge when there are no local commits to replay.
  // RebaseIfPossible also requires that no file changed on both sides.
  switch (mode) {
    case vcs::PullStrategy::Merge:
      break;
    case vcs::PullStrategy::Rebase:
      rebase = pull_state->commits_to_push > 0;
      break;
    case vcs::PullStrategy::RebaseIfPossible:
      rebase = pull_state->commits_to_push > 0 && pull_state->conflicting_paths.empty();
      break;
  }
  const std::string rev = target.value_or("@{upstream}");
  // The count and the restore point must be taken before any step moves HEAD or writes files,
  // since both describe the state to compare with or return to.
  const auto before = count_head_commits(repo, control);
  const auto restore_point = record_restore_point(repo, rev);
  auto stream = [&](std::vector<std::string> args) {
    return run_git_command_streaming(make(repo, std::move(args)), control.token, control.progress);
  };
  std::optional<vcs::VcsErrorKind> failure;
  // The rebase sets uncommitted changes aside and reapplies them through --autostash. The merge
  // stops short of committing, so that the commit can be run below with signing turned off.
  auto step = rebase ? stream({"-c", "commit.gpgsign=false", "rebase", rev, "--autostash"})
                     : stream({"merge", "--no-commit", rev});
  if (step && !rebase) {
    auto commit = stream({"-c", "commit.gpgsign=false", "commit", "--no-edit"});
    // After a fast-forward there is nothing to commit and git reports an error, so of the commit's
    // errors only a cancellation ends the pull.
    if (!commit && commit.error().is<vcs::VcsErrorKind::Cancelled>()) failure = commit.error();
  } else if (!step) {
    // A cancellation is tested first, because a stopped step may also leave unmerged paths and
    // must still be rolled back. Otherwise unmerged paths mean the step stopped on conflicts,
    // which is not a failure here.
    if (step.error().is<vcs::VcsErrorKind::Cancelled>()) {
      failure = step.error();
    } else if (!has_unmerged_paths(repo, control)) {
      failure = check_git_output(std::move(step.error()));
    }
  }
  if (failure) {
    // The abort must run to its end even when the operation's token is what ended the step.
    auto aborted = run(make(repo, {rebase ? "rebase" : "merge", "--abort"}), vcs::CancelToken());
    // Nothing to abort: git was stopped before it recorded any state (a fast-forward, or a
    // merge still writing files), so what it wrote is undone path by path.
    if (!aborted && restore_point) restore_to_point(repo, *restore_point);
    return std::unexpected(std::move(*failure));
  }
  PullOutcome outcome;
  const auto after = count_head_commits(repo, control);
  // The guard keeps the unsigned subtraction from wrapping when the second count is lower, as when
  // it fails and reads 0. With 10 commits before, two incoming ones and a merge commit make 13, so
  // 3 is reported.
  outcome.commits_pulled = after > before ? after - before : 0;
  outcome.used_rebase = rebase;
  // Judged by the text of the newest commit's one-line log in any letter case, so "Merge branch
  // 'x'" makes the flag false. If the log command fails, the flag keeps its default.
  if (auto log =
          run(make(repo, {"log", "--oneline", "-1"}, GitLockMode::Unlocked), control.token)) {
    std::string lower = log->stdout_text;
    // The cast is needed because std::tolower is undefined for negative values, which bytes above
    // 127 can be as plain char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    outcome.no_merge_commit = lower.find("merge") == std::string::npos;
  }
  return outcome;
}

// Walks the conflict markers and keeps the first pointer id found on each side, then prefers the
// local side and falls back to the other. Section 0 is outside a conflict, 1 is ours, 2 the common
// base and 3 theirs.
std::optional<std::string> conflicted_pointer_id(std::string_view text, bool used_rebase) {
  int section = 0;
  std::optional<std::string> ours, theirs;
  for (auto line : split_lines(text)) {
    if (line.size() >= 7) {
      const auto head = line.substr(0, 7);
      if (head == "<<<<<<<") {
        section = 1;
        continue;
      }
      // The base section appears only in git's diff3-style markers. Giving it its own number keeps
      // an id from the common ancestor out of both results.
      if (head == "|||||||") {
        section = 2;
        continue;
      }
      if (head == "=======") {
        section = 3;
        continue;
      }
      if (head == ">>>>>>>") {
        section = 0;
        continue;
      }
    }
    if (section == 1 && !ours) ours = lfs_pointer_oid(line);
    if (section == 3 && !theirs) theirs = lfs_pointer_oid(line);
  }
  // A rebase swaps the sides: "ours" is the upstream being rebased onto, and "theirs" is the local
  // commit being replayed. Choosing by mode therefore yields the local version either way.
  auto& preferred = used_rebase ? theirs : ours;
  auto& other = used_rebase ? ours : theirs;
  return preferred ? preferred : other;
}

// Replaces conflict-marker text in LFS-tracked files with the content of one side's stored object.
// It is best effort: a file that fails a step is skipped without an error. The index is not
// touched, so the paths stay unmerged.
void restore_conflicted_lfs_files(const GitRepoHandles& repo, bool used_rebase) {
  auto conflicts = list_conflicts(repo);
  if (!conflicts || conflicts->empty()) return;
  // Only the .gitattributes at the repository root is read; if it cannot be read, it counts as
  // empty.
  const auto attributes = parse_lfs_attributes(
      read_regular_file(repo.repo_dir / ".gitattributes").value_or(std::string()));
  for (const auto& c : *conflicts) {
    if (!is_lfs_tracked(attributes, std::filesystem::path(c.path))) continue;
    const auto target = checked_worktree_path(repo.repo_dir, c.path);
    if (!target) continue;
    const auto bytes = read_regular_file(*target);
    // Pointers and conflict markers are plain text, so a file that is not valid UTF-8 cannot be a
    // conflicted pointer and keeps its bytes.
    if (!bytes || !facilities::text::is_valid_utf8(*bytes)) continue;
    const auto id = conflicted_pointer_id(*bytes, used_rebase);
    if (!id) continue;
    const auto object = lfs_object_path(repo.repo_dir, *id);
    if (!object) continue;
    // The object is read in full before the target is written, so a missing object leaves the
    // conflicted text in place.
    const auto content = read_regular_file(*object);
    if (!content) continue;
    (void)write_file_replacing(*target, *content, false);
  }
}

}  // namespace qm2::git
