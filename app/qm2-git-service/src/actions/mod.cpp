/*
 * Offers the user another try after a failed git command. The error's classification chooses the
 * prompt, and the answer decides between giving up and retrying. A rejected push first needs the
 * remote's commits fetched and merged, so that work is done here before Retry is returned. The
 * command itself is not repeated here: the caller, such as push_operation, does that when it sees
 * Retry.
 */
#include <cstdio>

#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git/git_error.hpp"

namespace qm2::git_service {

vcs::VcsErrorKind still_loading_error() {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::StateNotReady{}};
}

std::string_view recovery_title(std::string_view category) {
  if (category == "submodules") return "Submodules need attention";
  if (category == "file_system") return "File access issue";
  if (category == "lfs") return "File locked";
  if (category == "push_rejection") return "Push rejected";
  if (category == "authentication") return "Authentication failed";
  if (category == "repository_state") return "Repository issue detected";
  return "An issue occurred";
}

namespace {

// Failures during recovery go to stderr and become NoRecovery, so the caller still returns the
// error it started with rather than this later one.
RecoveryOutcome recovery_failed(const vcs::VcsErrorKind& e) {
  const std::string line =
      "[try_recover] recovery action failed: " + git::unattended_failure_text(e) + "\n";
  std::fputs(line.c_str(), stderr);
  return RecoveryOutcome::NoRecovery;
}

}  // namespace

RecoveryOutcome try_recover(GitServicePort& service, const vcs::VcsErrorKind& error,
                            const vcs::OperationContext& control) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  if (!failed || !failed->classification || !failed->classification->retriable())
    return RecoveryOutcome::NoRecovery;
  const auto& c = *failed->classification;
  const std::string category = c.category();
  Prompt prompt;
  prompt.type = category == "push_rejection" ? "pushRejected" : "confirm";
  prompt.title = std::string(recovery_title(category));
  prompt.description = c.user_message();
  const auto answer = service.prompt_broker_request(prompt, control.token);
  // A missing answer counts as a refusal, the same as an answer other than "continue".
  if (!answer || *answer != "continue") return RecoveryOutcome::Declined;
  // For other categories the user's consent is enough; only a push rejection needs the local
  // branch changed before a second attempt.
  if (category != "push_rejection") return RecoveryOutcome::Retry;

  const auto& repo = service.repo();
  if (auto fetched = git::fetch_remote(repo, std::nullopt, false, true, control); !fetched)
    return recovery_failed(fetched.error());
  if (auto pulled =
          git::git_pull(repo, std::nullopt, std::nullopt, vcs::PullStrategy::Merge, control);
      !pulled)
    return recovery_failed(pulled.error());
  // The merge has changed history and files, so the cached state is renewed even though the push
  // is still to come.
  if (auto refreshed = service.refresh_git_state(
          {VcsStateSection::history, VcsStateSection::changes, VcsStateSection::pull_state},
          control);
      !refreshed)
    return recovery_failed(refreshed.error());
  // The pull stopped on conflicts: pushing again now would only be rejected again.
  if (git::has_unmerged_paths(repo, control)) return RecoveryOutcome::NoRecovery;
  return RecoveryOutcome::Retry;
}

}  // namespace qm2::git_service
