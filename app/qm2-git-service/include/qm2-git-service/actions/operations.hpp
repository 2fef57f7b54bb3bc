#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// The remote operations of the Git service. Each checks the service's readiness and cached
// record first, runs its git work through the provider, the service's hooks around it, and
// refreshes the cached sections it changed. Blocking; one call per operation task.

// "state not ready: still loading from cache".
vcs::VcsErrorKind still_loading_error();

enum class RecoveryOutcome : std::uint8_t { Retry = 0, Declined = 1, NoRecovery = 2 };

// The title of a recovery prompt by the classification's category.
std::string_view recovery_title(std::string_view category);

// Explains a recoverable classified failure in a prompt and, on "continue", runs its recovery
// action (a rejected push: fetch with tags, merge pull, refresh). A recovery pull that leaves
// unmerged paths gives NoRecovery after its refresh: a second push would only be rejected again.
RecoveryOutcome try_recover(GitServicePort& service, const vcs::VcsErrorKind& error,
                            const vcs::OperationContext& control);

// Refresh, state checks, push, one recovery and retry, after-push hooks, background LFS prune,
// final refresh.
std::expected<void, vcs::VcsErrorKind> push_operation(GitServicePort& service,
                                                      const std::optional<std::string>& remote,
                                                      const std::optional<std::string>& branch,
                                                      bool force, bool set_upstream,
                                                      const vcs::OperationContext& control);

// Deletes the branch on "origin" and refreshes the branch list.
std::expected<void, vcs::VcsErrorKind> delete_remote_branch(GitServicePort& service,
                                                            std::string_view branch);

struct PullOperationOutcome {
  struct PotentialConflicts {
    std::vector<std::string> conflicting_paths;
    vcs::PullStateInfo pull_state;
  };
  struct Pulled {
    git::PullOutcome outcome;
  };
  std::variant<PotentialConflicts, Pulled> value;
};

// The service's pull: state checks, before-hooks, the overlap and locked-file checks, LFS
// pre-fetch, the pull, LFS restoration, after-hooks, refresh.
std::expected<PullOperationOutcome, vcs::VcsErrorKind> pull_operation(
    GitServicePort& service, const std::optional<std::string>& target,
    std::optional<vcs::PullStateInfo> preview, vcs::PullStrategy mode,
    const vcs::OperationContext& control);

// One entry of the project's change list.
struct ChangedFile {
  std::string path;
  bool is_sparse = false;
};
struct CommitSelection {
  struct All {
    std::vector<std::string> excluded;
  };
  struct Paths {
    std::vector<std::string> paths;
  };
  std::variant<All, Paths> value;
};
// The paths to commit: the listed ones, or every non-sparse change not excluded.
std::vector<std::string> resolve_commit_selection(const std::vector<ChangedFile>& changes,
                                                  const CommitSelection& selection);

// Stages and commits the paths; the new commit's id or the error (NothingToCommit when so).
using CommitOperation = std::function<std::expected<std::string, vcs::VcsErrorKind>(
    const std::string& message, const std::vector<std::string>& paths,
    const vcs::OperationContext& control)>;

struct AfterCommit {
  struct Pushed {
    bool pulled = false;
  };
  struct MergeConflicts {
    std::vector<std::string> paths;
  };
  struct PullRefused {
    std::vector<std::string> conflicting_paths;
    vcs::PullStateInfo pull_state;
  };
  std::variant<Pushed, MergeConflicts, PullRefused> value;
};
struct GitSyncOutcome {
  struct PullConflicts {
    std::vector<std::string> conflicting_paths;
    vcs::PullStateInfo pull_state;
  };
  struct CommittedSyncFailed {
    std::string commit_id;
    vcs::VcsErrorKind error;
  };
  struct NothingToCommit {};
  struct Committed {
    std::string commit_id;
    AfterCommit after;
  };
  std::variant<PullConflicts, CommittedSyncFailed, NothingToCommit, Committed> value;
};

// Commit, pull what came in, push, with one progress over the whole.
std::expected<GitSyncOutcome, vcs::VcsErrorKind> sync_changes(
    GitServicePort& service, const std::string& message, const std::vector<std::string>& paths,
    std::optional<vcs::PullStateInfo> pull_state, vcs::PullStrategy mode,
    const CommitOperation& commit, const vcs::OperationContext& control);

}  // namespace qm2::git_service
