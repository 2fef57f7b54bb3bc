#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// The steps that conclude, advance or abandon a stopped merge, rebase, cherry-pick or revert.
// Commits made here are never signed and never wait for an editor. Each step logs its start
// and outcome (target "app"). Blocking; thread-safe.

// A continuation that ran: `stopped` when git stopped again on conflicts (the list may be
// empty when they could not be listed).
struct ContinueStep {
  bool stopped = false;
  std::vector<ConflictEntry> conflicts;
};

// "-c commit.gpgsign=false commit --no-edit"; the runner's failure unclassified.
std::expected<void, vcs::VcsErrorKind> continue_merge_commit(const GitRepoHandles& repo,
                                                             const vcs::CancelToken& token);
// "rebase --continue" with the caller's token.
std::expected<ContinueStep, vcs::VcsErrorKind> continue_rebase(const GitRepoHandles& repo,
                                                               const vcs::CancelToken& token);
// "cherry-pick --continue --no-edit", a token of its own.
std::expected<ContinueStep, vcs::VcsErrorKind> continue_cherry_pick(const GitRepoHandles& repo);
// "revert --continue --no-edit", a token of its own; a remaining commit that would be empty
// ends the revert with revert_quit.
std::expected<ContinueStep, vcs::VcsErrorKind> continue_revert(const GitRepoHandles& repo);
// "revert --quit", a token of its own.
std::expected<void, vcs::VcsErrorKind> revert_quit(const GitRepoHandles& repo);

// Abort steps, each with a token of its own: an abort that started runs to its end. A refusal
// that says local changes would be lost is AbortBlocked with git's text.
std::expected<void, vcs::VcsErrorKind> abort_merge(const GitRepoHandles& repo);
std::expected<void, vcs::VcsErrorKind> abort_rebase(const GitRepoHandles& repo);
std::expected<void, vcs::VcsErrorKind> abort_cherry_pick(const GitRepoHandles& repo);
std::expected<void, vcs::VcsErrorKind> abort_revert(const GitRepoHandles& repo);
// "reset --merge" for conflicts left without an operation.
std::expected<void, vcs::VcsErrorKind> reset_stale(const GitRepoHandles& repo);

}  // namespace qm2::git
