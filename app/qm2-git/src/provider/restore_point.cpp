/*
 * Records which paths a tree-writing git run may touch, and later undoes a run that stopped
 * halfway. Recording pins HEAD and the target to commit ids, lists the paths that differ between
 * them and sorts those by their state in the index and on disk; undoing takes fresh listings and
 * acts on the difference from the record. The record has to be taken before the run starts. The
 * undo repairs the index first, then removes created files, then rewrites changed ones, because
 * both later steps read the repaired index.
 */
#include "restore_point.hpp"

#include "../text_util.hpp"
#include "common.hpp"
#include "worktree_files.hpp"

namespace qm2::git::provider_detail {

namespace {

using detail::trim_unicode_space;

// Empty pieces are skipped and a last piece without its NUL still counts, so "a\0b\0" and "a\0b"
// both give {"a", "b"}.
std::vector<std::string> nul_separated(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string nul_joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

// The "-z" path list of a run, empty on failure. Every run here is our own bookkeeping: it
// runs to its end whatever the operation's token says.
std::optional<std::unordered_set<std::string>> path_set(const GitRepoHandles& repo,
                                                        std::vector<std::string> args) {
  auto out = run_fresh(make_literal(repo, std::move(args), GitLockMode::LockedReadOnly));
  if (!out) return std::nullopt;
  auto list = nul_separated(out->stdout_text);
  return std::unordered_set<std::string>(list.begin(), list.end());
}

// The ^{commit} suffix peels an annotated tag to its commit, so the result can be compared with
// HEAD's id.
std::optional<std::string> commit_of(const GitRepoHandles& repo, const std::string& rev) {
  auto out = run_fresh(
      make(repo, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"}, GitLockMode::Unlocked));
  if (!out) return std::nullopt;
  const auto t = trim_unicode_space(out->stdout_text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as existing.
bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::optional<RestorePoint> record_restore_point(const GitRepoHandles& repo,
                                                 const std::string& rev) {
  RestorePoint point;
  auto head = commit_of(repo, "HEAD");
  auto target = commit_of(repo, rev);
  if (!head || !target) return std::nullopt;
  point.head = *head;
  // With rename detection off, a moved file is listed under its old and its new path; otherwise
  // the old one would be missing from the record.
  auto changed =
      run_fresh(make(repo, {"diff", "--name-only", "-z", "--no-renames", *head, *target, "--"},
                     GitLockMode::LockedReadOnly));
  auto tracked = path_set(repo, {"ls-files", "-z", "--full-name"});
  auto staged = path_set(repo, {"diff", "--cached", "--name-only", "-z", "--no-renames", *head});
  auto dirty = path_set(repo, {"diff", "--name-only", "-z", "--no-renames"});
  if (!changed || !tracked || !staged || !dirty) return std::nullopt;
  point.paths = nul_separated(changed->stdout_text);
  for (const auto& p : point.paths) {
    if (tracked->contains(p)) {
      point.tracked.insert(p);
      if (staged->contains(p)) point.staged.insert(p);
      if (dirty->contains(p)) point.dirty.insert(p);
      continue;
    }
    // An untracked file already on disk belongs to the user, and this entry is what keeps
    // restore_to_point from deleting it.
    if (exists_no_follow(repo.repo_dir / p)) point.present.insert(p);
    // Walks up to the root of the repository: for "a/b/c.txt" it tests "a/b", then "a".
    for (auto folder = std::filesystem::path(p).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      if (exists_no_follow(repo.repo_dir / folder)) point.folders.insert(folder.native());
    }
  }
  return point;
}

void restore_to_point(const GitRepoHandles& repo, const RestorePoint& point) {
  auto head = commit_of(repo, "HEAD");
  if (head && *head != point.head) {
    // The run got as far as moving the branch: git's own two-tree reset keeps local changes.
    (void)run_fresh(make(repo, {"reset", "--merge", "--quiet", point.head}));
    return;
  }
  // Index entries the stopped run wrote (their entries now differ from HEAD).
  if (auto staged_now =
          path_set(repo, {"diff", "--cached", "--name-only", "-z", "--no-renames", point.head})) {
    // A path the user had already staged before the run is left out, so that its index entry is
    // not reset.
    std::vector<std::string> unstage;
    for (const auto& p : point.paths)
      if (staged_now->contains(p) && !point.staged.contains(p)) unstage.push_back(p);
    if (!unstage.empty()) {
      (void)run_git_command_with_input(
          make_literal(repo, {"reset", "--quiet", point.head, "--pathspec-from-file=-",
                              "--pathspec-file-nul"}),
          nul_joined(unstage), vcs::CancelToken());
    }
  }
  // Must come after the reset above: a file the run added to the index has dropped out of it by
  // now, which is how the loop below recognises it as created.
  auto tracked_now = path_set(repo, {"ls-files", "-z", "--full-name"});
  if (!tracked_now) return;
  // Files the stopped run created: gone again, with the folders it made for them.
  for (const auto& p : point.paths) {
    if (tracked_now->contains(p) || point.present.contains(p)) continue;
    const std::filesystem::path rel(p);
    const auto parent = rel.parent_path();
    // Only the parent is checked, because the check also refuses a link as the last component, and
    // here the entry itself is to be removed.
    if (!parent.empty() && !checked_worktree_path(repo.repo_dir, parent.native())) continue;
    std::error_code ec;
    const auto target = repo.repo_dir / rel;
    if (!exists_no_follow(target) || std::filesystem::is_directory(target, ec)) continue;
    std::filesystem::remove(target, ec);
    // Climbs until a folder that was recorded as existing: with "a" recorded, removing "a/b/c.txt"
    // also removes "a/b" and stops at "a".
    for (auto folder = parent; !folder.empty() && !point.folders.contains(folder.native());
         folder = folder.parent_path()) {
      if (!std::filesystem::remove(repo.repo_dir / folder, ec)) break;  // not empty
    }
  }
  // Tracked files that were as the index has them and no longer are: written by the run.
  auto dirty_now = path_set(repo, {"diff", "--name-only", "-z", "--no-renames"});
  if (!dirty_now) return;
  // Paths that were dirty before the run are left alone, since overwriting them from the index
  // would lose the user's edits.
  std::vector<std::string> rewrite;
  for (const auto& p : point.paths)
    if (tracked_now->contains(p) && !point.dirty.contains(p) && dirty_now->contains(p))
      rewrite.push_back(p);
  if (!rewrite.empty()) {
    (void)run_git_command_with_input(
        make_literal(repo, {"checkout-index", "--force", "-z", "--stdin"}), nul_joined(rewrite),
        vcs::CancelToken());
  }
}

}  // namespace qm2::git::provider_detail
