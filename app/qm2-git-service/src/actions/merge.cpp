/*
 * Merges or rebases a source branch into the current one, predicts the result of a merge, and
 * removes worktrees. A merge runs in a fixed order: check the repository state, unstage, look for
 * files in use, prefetch, run git under the service guard, update submodules, call the hooks,
 * release the guard and refresh. Conflicts are reported as a successful outcome with a list of
 * paths, while other git failures come back as errors. The preview gathers its numbers from diffs
 * and a trial merge that leaves the index and working tree alone.
 */
#include <sys/stat.h>
#include "local_common.hpp"

#include <algorithm>
#include <unordered_set>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/branches_tags.hpp"
#include "qm2-git/provider/paths.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-git/writability.hpp"

namespace qm2::git_service {

namespace {

using namespace local_detail;
using vcs::VcsErrorKind;
using Code = git::GitFileStatus::Code;

// The lines of a text, a "\r" before each line end removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final newline adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Chooses the upstream when it has commits the local branch lacks, so a stale local branch does
// not hide newer work. If "main" is two commits behind, the result is "main@{upstream}"; with no
// upstream or nothing new there, it is "main".
std::string resolve_merge_source(const git::GitRepoHandles& repo, std::string_view source) {
  const std::string upstream = std::string(source) + "@{upstream}";
  if (!git::rev_parse_verify(repo, upstream)) return std::string(source);
  if (git::rev_list_set(repo, std::string(source) + ".." + upstream).empty())
    return std::string(source);
  return upstream;
}

// The caller must look at has_conflicts even on success, because a merge or rebase stopped by
// conflicts is left in progress for the user.
std::expected<MergeOutcome, vcs::VcsErrorKind> git_merge_branch(
    GitServicePort& service, std::string_view source, bool rebase,
    const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  auto status = git::git_status(repo, control.token);
  if (!status) return std::unexpected(std::move(status.error()));
  // Refreshes the cached summary from the status just read, so the flags tested below describe the
  // repository as it is now.
  if (auto r = service.update_repo_summary(*status); !r) return std::unexpected(r.error());
  if (const auto summary = service.cached_repo_summary()) {
    if (summary->flags.is_detached)
      return std::unexpected(VcsErrorKind{VcsErrorKind::DetachedHead{}});
    if (summary->flags.is_merging)
      return std::unexpected(VcsErrorKind{VcsErrorKind::MergeInProgress{}});
    if (summary->flags.is_rebasing)
      return std::unexpected(VcsErrorKind{VcsErrorKind::RebaseInProgress{}});
  }
  if (source.empty() || source.starts_with('-'))
    return std::unexpected(git::option_like_revision_error(source));
  // Git refuses to merge while the index differs from HEAD, so staged entries are taken out of the
  // index first.
  std::vector<std::filesystem::path> staged;
  for (const auto& e : status->entries)
    if (is_staged(e)) staged.emplace_back(e.path);
  if (!staged.empty()) {
    if (auto r = git::unstage_paths(repo, staged); !r) return std::unexpected(r.error());
  }
  const std::string target = resolve_merge_source(repo, source);
  const auto summary = service.cached_repo_summary();
  // Built before git runs, so the hooks receive the resolved target and the branch name as they
  // were at the start. The name is empty when the summary has none.
  const MergeHookRecord record{
      repo.repo_dir, target, summary && summary->branch ? *summary->branch : std::string(), rebase};
  std::vector<std::filesystem::path> changed;
  // If the listing fails, `changed` stays empty and the merge goes on without the lock check.
  if (auto listed = git::diff_name_only(repo, "HEAD.." + target)) {
    for (auto& p : *listed) changed.emplace_back(std::move(p));
  }
  // Files held open by another program are found before git starts, since failing to replace one
  // midway could leave the tree half updated. All of them are named in one message, as in "a.txt,
  // b.txt".
  if (!changed.empty()) {
    std::vector<std::string> locked;
    for (const auto& issue : git::check_writability(repo.repo_dir, changed))
      if (issue.kind == git::WritabilityIssueKind::InUse)
        locked.push_back(facilities::text::path_to_utf8_lossy(issue.path));
    if (!locked.empty()) {
      std::string text = "Cannot merge \u2014 files are locked by another application: ";
      for (std::size_t i = 0; i < locked.size(); ++i) text += (i ? ", " : "") + locked[i];
      return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{std::move(text)}});
    }
  }
  const auto full = vcs::progress_scope_full(control);
  vcs::progress_relay_send(control.progress,
                           vcs::ProgressUpdate::message("Fetching LFS objects\u2026"));
  {
    auto lfs_band =
        vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.0f, 0.9f), control.token);
    git::lfs_prefetch_paths(repo, changed, std::move(lfs_band));
  }
  // Held through the merge, the submodule update and the hooks, then released by hand before the
  // refresh. An early return releases it through its destructor.
  auto guard = service.service_guard();
  vcs::progress_relay_send(control.progress, vcs::ProgressUpdate::message("Merging\u2026"));
  std::expected<MergeOutcome, VcsErrorKind> outcome = MergeOutcome{};
  {
    // Git gets the token of this relay instead of the caller's, so a cancel during the last 0.1 of
    // the progress does not interrupt a merge that has begun.
    auto [sink, closer] = vcs::non_cancelable_relay(vcs::progress_scope_sub(full, 0.9f, 0.1f));
    // With no commits of its own on the current branch there is nothing to replay, so a requested
    // rebase becomes a plain merge, which can fast-forward.
    const bool run_rebase = rebase && git::count_range_commits(repo, target + "..HEAD") >= 1;
    // Signing is turned off for this one command because it may ask for a passphrase, and
    // --no-edit keeps git from opening an editor. The rebase stashes local changes and puts them
    // back by itself.
    std::expected<git::GitOutput, VcsErrorKind> run =
        run_rebase
            ? git::run_git_command_streaming(
                  command(repo, {"-c", "commit.gpgsign=false", "rebase", target, "--autostash"}),
                  sink.token, sink.progress)
            : git::run_git_command(
                  command(repo, {"-c", "commit.gpgsign=false", "merge", "--no-edit", target}),
                  sink.token);
    if (run) {
      // Relies on the word git merge prints when it only moves the branch forward; a rebase that
      // ran is not counted as one.
      outcome->fast_forward =
          !run_rebase && run->stdout_text.find("Fast-forward") != std::string::npos;
    } else {
      // Git fails for conflicts and for real errors alike. Unmerged paths in the index tell them
      // apart: with none, git's error is the result.
      auto conflicts = git::list_unmerged_paths(repo, sink);
      if (conflicts.empty()) {
        outcome = std::unexpected(git::check_git_output(std::move(run.error())));
      } else {
        outcome->conflicts = std::move(conflicts);
        outcome->has_conflicts = true;
      }
    }
  }
  if (!outcome) return outcome;
  // Also reached after conflicts. The result of the submodule update is dropped, so its failure
  // does not turn a finished merge into an error.
  vcs::progress_relay_send(control.progress,
                           vcs::ProgressUpdate::message("Updating submodules\u2026"));
  (void)git::submodule_update(repo, git::SubmoduleUpdate{{}, true, true, false},
                              vcs::OperationContext{});
  // The first hook that returns false ends the round, so the order of the hooks matters.
  for (const auto& h : service.hooks())
    if (!h->after_merge(record)) break;
  guard.reset();
  vcs::progress_relay_send(control.progress, vcs::ProgressUpdate::message("Refreshing\u2026"));
  // Uses a new context, so a cancel that came too late to stop the merge cannot keep the service
  // from seeing its result.
  if (auto r = service.refresh_git_state(
          {VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree,
           VcsStateSection::branches, VcsStateSection::repo_info, VcsStateSection::pull_state},
          vcs::OperationContext{});
      !r)
    return std::unexpected(r.error());
  return outcome;
}

// Reads the output of "merge-tree --name-only": a tree id, the conflicting paths, an empty line,
// then messages. "9af1\na.txt\nb.txt\n\nAuto-merging a.txt" gives a.txt and b.txt.
std::vector<std::string> parse_merge_tree_conflicts(std::string_view output) {
  std::vector<std::string> out;
  bool first = true;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    out.emplace_back(line);
  }
  return out;
}

// Runs the status query on another thread while this one compares the branches. Nothing returns
// between the spawn and the join, so the task is waited for on the normal way out.
std::expected<MergePreview, vcs::VcsErrorKind> merge_preview_body(const git::GitRepoHandles& repo,
                                                                  std::string_view target_view) {
  const std::string target(target_view);
  vcs::CancelToken stop_a;
  // The staged paths, at the same time; its failure is the preview's and stops the summary.
  auto staged_task = facilities::runtime::spawn_blocking(
      [repo, stop_a]() -> std::expected<std::vector<std::string>, VcsErrorKind> {
        auto status = git::git_status(repo, vcs::CancelToken());
        if (!status) {
          stop_a.cancel();
          return std::unexpected(std::move(status.error()));
        }
        std::vector<std::string> paths;
        for (const auto& e : status->entries)
          if (is_staged(e)) paths.push_back(e.path);
        return paths;
      });

  MergePreview preview;
  // Such a target is no error here: the counts stay at zero and the staged paths are still
  // returned.
  const bool option_like = target.empty() || target.starts_with('-');
  std::unordered_set<std::string> source_paths, local_paths;
  if (!option_like) {
    // Three dots compare from the merge base, so this lists what the target changed since the
    // branches parted. The second diff swaps the sides to list what HEAD changed.
    if (auto out = git::run_git_command(
            command(repo, {"diff", "--name-status", "--find-renames", "HEAD..." + target},
                    git::GitLockMode::Unlocked),
            stop_a)) {
      for (auto line : split_lines(out->stdout_text)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::vector<std::string_view> fields;
        // Cuts the line at its tabs: "R087\told.txt\tnew.txt" gives three fields, and the first
        // letter of the status selects the counter. The digits after it are ignored.
        for (std::string_view rest = line;;) {
          const auto tab = rest.find('\t');
          fields.push_back(rest.substr(0, tab));
          if (tab == std::string_view::npos) break;
          rest.remove_prefix(tab + 1);
        }
        if (fields.size() < 2) continue;
        switch (fields[0].empty() ? 'M' : fields[0][0]) {
          case 'A':
            ++preview.added;
            break;
          case 'D':
            ++preview.deleted;
            break;
          case 'R':
            ++preview.renamed;
            break;
          case 'C':
            break;
          default:
            ++preview.modified;
            break;
        }
        // For a rename this is the old path, the name under which the current branch may have
        // edited the file. Copies are recorded here although no counter includes them.
        source_paths.emplace(fields[1]);
      }
    }
    if (auto out = git::run_git_command(
            command(repo, {"diff", "--name-only", target + "...HEAD"}, git::GitLockMode::Unlocked),
            stop_a)) {
      for (auto line : split_lines(out->stdout_text)) {
        auto t = trimmed(line);
        if (!t.empty()) local_paths.insert(std::move(t));
      }
    }
    std::vector<std::string> conflicts;
    auto trial = git::run_git_command(
        git::git_command_allow_exit_codes(
            command(repo, {"merge-tree", "--write-tree", "--name-only", "HEAD", target},
                    git::GitLockMode::Unlocked),
            {1}),
        stop_a);
    // Exit code 1 means the trial merge found conflicts, which is why it is allowed above; code 0
    // is a merge without conflicts and leaves the list empty.
    if (trial && trial->exit_code == 1) conflicts = parse_merge_tree_conflicts(trial->stdout_text);
    const std::unordered_set<std::string> conflict_set(conflicts.begin(), conflicts.end());
    preview.potential_conflicts = conflicts.size();
    // Walks the smaller set and looks up in the larger. With target paths {a, b, c}, local paths
    // {b, c, d} and a conflict in c, only b counts as to_merge.
    const auto& small = source_paths.size() <= local_paths.size() ? source_paths : local_paths;
    const auto& large = &small == &source_paths ? local_paths : source_paths;
    for (const auto& p : small)
      if (large.contains(p) && !conflict_set.contains(p)) ++preview.to_merge;
  }
  // Two layers of failure: the outer one means the task delivered no result, the inner one is the
  // error of the status query itself.
  auto staged = staged_task.join();
  if (!staged)
    return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"staged-path query lost"}});
  if (!*staged) return std::unexpected(std::move(staged->error()));
  preview.staged_paths = std::move(**staged);
  return preview;
}

// The returned flag says whether something is still on disk at the path after git has dropped the
// worktree, so the caller can deal with the remains.
std::expected<bool, vcs::VcsErrorKind> remove_worktree_body(GitServicePort& service,
                                                            std::string_view path) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  const auto& repo = service.repo();
  std::expected<void, VcsErrorKind> result;
  bool leftovers = false;
  {
    auto guard = service.service_guard();
    result = git::remove_worktree_run(repo, path);
    struct stat st {};
    // Uses lstat, so a symbolic link at the path counts as a leftover even if its target is gone.
    leftovers = ::lstat(std::string(path).c_str(), &st) == 0;
    // A failure stands only while git still lists the worktree: git may have forgotten it
    // and still failed on its files, or have forgotten it before (a stale list's entry).
    if (!result && !git::worktree_still_listed(repo, path)) result = {};
  }
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto r = service.refresh_git_state({VcsStateSection::branches}, vcs::OperationContext{}); !r)
    return std::unexpected(r.error());
  return leftovers;
}

}  // namespace qm2::git_service
