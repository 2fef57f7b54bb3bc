/*
 * Saves changes to the stash and brings them back. A push first empties the index of staged
 * changes, then either stages just the requested paths and stashes the index, or stashes the whole
 * working tree. Each step runs only if the one before it succeeded.
 */
#include "qm2-git/provider/stash.hpp"

#include "../text_util.hpp"
#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/stage_commit.hpp"

namespace qm2::git {

using namespace provider_detail;

namespace {

std::expected<void, VcsErrorKind> checked(std::expected<GitOutput, VcsErrorKind> out) {
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

std::string stash_ref(std::uint64_t index) { return "stash@{" + std::to_string(index) + "}"; }

}  // namespace

// Gives, for example, "Stash on main/Fix typo". On a detached HEAD symbolic-ref fails and the
// branch part stays "HEAD"; when there is no commit yet the subject stays empty.
std::string default_stash_message(const GitRepoHandles& repo) {
  std::string branch = "HEAD";
  if (auto out = run_fresh(
          make(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"}, GitLockMode::Unlocked))) {
    const auto t = detail::trim_unicode_space(out->stdout_text);
    if (!t.empty()) branch = std::string(t);
  }
  std::string subject;
  if (auto out = run_fresh(make(repo, {"log", "-1", "--format=%s"}, GitLockMode::Unlocked)))
    subject = std::string(detail::trim_unicode_space(out->stdout_text));
  return "Stash on " + branch + "/" + subject;
}

std::expected<void, vcs::VcsErrorKind> stash_push(const GitRepoHandles& repo,
                                                  const StashPushRequest& request) {
  const std::string message = request.message ? *request.message : default_stash_message(repo);
  // Anything already staged would otherwise go into the --staged stash beside the requested paths.
  if (auto r = checked(run_fresh(make(repo, {"reset", "HEAD"}))); !r) return r;
  if (!request.paths.empty()) {
    if (auto r = stage_paths(repo, request.paths, StagingRunContext{}); !r) return r;
    // Untracked files among the paths are included, because staging has put them in the index. The
    // request's include_untracked and keep_index are not consulted on this route.
    return checked(run_fresh(make(repo, {"stash", "push", "--staged", "-m", message})));
  }
  std::vector<std::string> args = {"stash", "push", "-m", message};
  if (request.include_untracked) args.emplace_back("--include-untracked");
  if (request.keep_index) args.emplace_back("--keep-index");
  return checked(run_fresh(make(repo, std::move(args))));
}

// Drops the entry once it has applied; on a conflict git keeps it. stash_apply keeps it in either
// case. Index 0 is the newest entry.
std::expected<void, vcs::VcsErrorKind> stash_pop(const GitRepoHandles& repo, std::uint64_t index) {
  return checked(run_fresh(make(repo, {"stash", "pop", stash_ref(index)})));
}

std::expected<void, vcs::VcsErrorKind> stash_apply(const GitRepoHandles& repo,
                                                   std::uint64_t index) {
  return checked(run_fresh(make(repo, {"stash", "apply", stash_ref(index)})));
}

}  // namespace qm2::git
