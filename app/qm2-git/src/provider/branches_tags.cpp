/*
 * Changes branches, tags and worktrees by running git, and returns either nothing or the error
 * that check_git_output makes. Branch and tag names for creating, deleting and pushing pass
 * refused_ref_text first, and --end-of-options then keeps git from reading them as options.
 * Switching has an extra step: a restore point is recorded before the checkout and used if that
 * fails. Worktree paths are compared through worktree_path_key, since their spelling can differ.
 */
#include "qm2-git/provider/branches_tags.hpp"

#include "../text_util.hpp"
#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider/queries.hpp"
#include "restore_point.hpp"

namespace qm2::git {

using namespace provider_detail;

// A branch found only on a remote gets a new local branch that tracks it. In the other cases the
// trailing "--" tells git that the name is not a file path.
std::vector<std::string> switch_branch_args(const BranchTarget& target) {
  if (const auto* remote = std::get_if<BranchTarget::RemoteOnly>(&target.value))
    return {"checkout", "-b", remote->local_name, "--track", remote->remote_ref};
  // A Missing name goes to git as it is. std::get throws for an alternative not handled here, so a
  // new kind of target needs its own case.
  const std::string& name = std::holds_alternative<BranchTarget::Local>(target.value)
                                ? std::get<BranchTarget::Local>(target.value).name
                                : std::get<BranchTarget::Missing>(target.value).name;
  return {"checkout", name, "--"};
}

std::expected<void, vcs::VcsErrorKind> switch_to_branch(const GitRepoHandles& repo,
                                                        std::string_view name) {
  if (name.empty() || option_like(name)) return std::unexpected(option_like_revision_error(name));
  const BranchTarget target = resolve_branch_ref(repo, name);
  // Points into target, so target must stay alive and unchanged while remote is in use.
  const auto* remote = std::get_if<BranchTarget::RemoteOnly>(&target.value);
  // A checkout that fails part way (a file it cannot write, as an LFS object the server lacks)
  // leaves the files it wrote before it: the tree goes back to what it was.
  const auto point = record_restore_point(repo, remote ? remote->remote_ref : std::string(name));
  auto out = run_fresh(make(repo, switch_branch_args(target)));
  if (!out) {
    // If no point could be recorded, the tree stays as the checkout left it. The error returned is
    // that of the checkout in either case.
    if (point) restore_to_point(repo, *point);
    return std::unexpected(check_git_output(std::move(out.error())));
  }
  return {};
}

namespace {

// Drops the output of git and keeps only success or the error. The mode is Locked unless the
// caller asks for another.
std::expected<void, vcs::VcsErrorKind> run_checked(const GitRepoHandles& repo,
                                                   std::vector<std::string> args,
                                                   GitLockMode mode = GitLockMode::Locked) {
  auto out = run_fresh(make(repo, std::move(args), mode));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace

// Without a start point git uses HEAD. The new branch is not checked out.
std::expected<void, vcs::VcsErrorKind> create_branch_run(
    const GitRepoHandles& repo, std::string_view name,
    const std::optional<std::string>& start_point) {
  if (auto refused = refused_ref_text(name)) return std::unexpected(std::move(*refused));
  if (start_point)
    if (auto refused = refused_ref_text(*start_point)) return std::unexpected(std::move(*refused));
  std::vector<std::string> args{"branch", "--end-of-options", std::string(name)};
  if (start_point) args.push_back(*start_point);
  return run_checked(repo, std::move(args));
}

// With -d git refuses a branch whose commits are not merged; -D deletes it all the same, which can
// remove the last name for those commits.
std::expected<void, vcs::VcsErrorKind> delete_local_branch_run(const GitRepoHandles& repo,
                                                               std::string_view name, bool force) {
  if (auto refused = refused_ref_text(name)) return std::unexpected(std::move(*refused));
  return run_checked(repo, {"branch", force ? "-D" : "-d", "--end-of-options", std::string(name)});
}

std::expected<void, vcs::VcsErrorKind> create_tag_run(const GitRepoHandles& repo,
                                                      std::string_view name,
                                                      std::string_view commit) {
  // Both texts are checked before git runs, so a refused commit leaves no tag behind.
  for (auto t : {name, commit})
    if (auto refused = refused_ref_text(t)) return std::unexpected(std::move(*refused));
  return run_checked(repo, {"tag", "--end-of-options", std::string(name), std::string(commit)});
}

// The full "refs/tags/" name keeps git from picking a branch of the same name. The remote is
// always origin.
std::expected<void, vcs::VcsErrorKind> push_tag_run(const GitRepoHandles& repo,
                                                    std::string_view name) {
  if (auto refused = refused_ref_text(name)) return std::unexpected(std::move(*refused));
  return run_checked(repo, {"push", "origin", "--end-of-options", "refs/tags/" + std::string(name)},
                     GitLockMode::Unlocked);
}

// With --force git removes the worktree even if it holds changed or untracked files, and those are
// lost.
std::expected<void, vcs::VcsErrorKind> remove_worktree_run(const GitRepoHandles& repo,
                                                           std::string_view path) {
  if (path.empty() || option_like(path)) return std::unexpected(option_like_revision_error(path));
  auto out = run_fresh(make(repo, {"worktree", "remove", "--force", std::string(path)}));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

// "C:\work\a" matches the line "worktree C:/work/a", as both sides become the same key. The keys
// are compared as text: case counts, and links are not resolved.
bool porcelain_lists_worktree(std::string_view listing, std::string_view path) {
  const auto key = worktree_path_key(path);
  for (auto line : detail::split_lines(listing)) {
    if (line.size() < 9 || !line.starts_with("worktree ")) continue;
    if (worktree_path_key(line.substr(9)) == key) return true;
  }
  return false;
}

bool worktree_still_listed(const GitRepoHandles& repo, std::string_view path) {
  auto out = run_fresh(make(repo, {"worktree", "list", "--porcelain"}, GitLockMode::Unlocked));
  // When the list cannot be read the worktree counts as still there, so a failed query is not
  // taken for a finished removal.
  if (!out) return true;
  return porcelain_lists_worktree(out->stdout_text, path);
}

}  // namespace qm2::git
