#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// What a continuation of a stopped rebase, cherry-pick or revert came to: git finished it, or
// it stopped again at new conflicts (the list may be empty when listing them failed).
struct ContinueOutcome {
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct MoreConflicts {
    std::vector<git::ConflictEntry> conflicts;
    friend bool operator==(const MoreConflicts&, const MoreConflicts&) = default;
  };
  std::variant<Completed, MoreConflicts> value;
  friend bool operator==(const ContinueOutcome&, const ContinueOutcome&) = default;
};

// The local git operations the service's actions call: the branch switch's stash, checkout by
// name and stash pop, and the conflict finisher's three continuations. The Git local
// operations implement it over the provider; tests pass fakes. Blocking; thread-safe.
class GitLocalOperations {
 public:
  virtual ~GitLocalOperations() = default;

  // "stash push -m <message>" of the whole working copy, with "--include-untracked" and
  // "--keep-index" as asked; the new entry becomes stash@{0}.
  virtual std::expected<void, vcs::VcsErrorKind> stash_save(const git::GitRepoHandles& repo,
                                                            std::string_view message,
                                                            bool include_untracked,
                                                            bool keep_index) = 0;
  // Checks out a local name, creates a tracking branch for a remote-only one ("checkout -b
  // <local> --track <remote>"), or checks out any other name; git's progress goes to
  // `reporter`'s relay. The name never reaches git as an option.
  virtual std::expected<void, vcs::VcsErrorKind> checkout_branch_target(
      const git::GitRepoHandles& repo, std::string_view target,
      const vcs::OperationContext& reporter) = 0;
  // "stash pop stash@{<index>}"; a conflicting pop leaves the entry in the list.
  virtual std::expected<void, vcs::VcsErrorKind> pop_stash_entry(const git::GitRepoHandles& repo,
                                                                 std::uint64_t index) = 0;

  // "rebase --continue" under the caller's token (`control.token`).
  virtual std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_rebase(
      const git::GitRepoHandles& repo, const vcs::OperationContext& control) = 0;
  // "cherry-pick --continue --no-edit" under a token of its own.
  virtual std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_cherry_pick(
      const git::GitRepoHandles& repo) = 0;
  // "revert --continue --no-edit" under a token of its own; "nothing to commit" with no
  // conflict left ends the revert with "revert --quit".
  virtual std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_revert(
      const git::GitRepoHandles& repo) = 0;
};

}  // namespace qm2::git_service
