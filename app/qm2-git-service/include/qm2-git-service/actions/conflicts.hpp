#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git/provider/conflicts.hpp"
#include "qm2-vcs/conflict_resolution.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// Settling one conflicted path, and going on with or abandoning a stopped merge, rebase,
// cherry-pick or revert. Each runs directly in its command (no operation, nothing cancels it).
// Blocking.

using vcs::ConflictResolution;
// "Ours", "Theirs", "Resolved" exactly; the content is kept only for "Resolved".
std::optional<ConflictResolution> parse_conflict_resolution(std::string_view text,
                                                            std::optional<std::string> content);
// "ours", "theirs", "manual".
std::string_view conflict_resolution_label(const ConflictResolution& resolution);

// Takes a side (swapped during a rebase), accepts the working file or writes the given content,
// then stages the path; the root ".gitattributes" is always settled by the union of its sides.
// Returns the stage ids read before anything changed. Paths are confined to the working tree.
std::expected<git::FrontendBlobs, vcs::VcsErrorKind> git_resolve_conflict(
    GitServicePort& service, std::string_view path, const ConflictResolution& resolution);

// Keeps one whole side of each path in order (take_conflict_side) under the service guard, then
// refreshes changes, tree and repo_info. The first failing path ends it without a refresh;
// the paths before it stay resolved.
std::expected<void, vcs::VcsErrorKind> take_side(GitServicePort& service,
                                                 const std::vector<std::string>& paths,
                                                 git::ConflictSide side,
                                                 const git::BlobsByPath* blobs);

// Turns each path back into a conflict in order (mark_path_unresolved, with the path's record
// when one is given) under the service guard, then refreshes changes, tree and repo_info. The
// first failing path ends it without a refresh.
std::expected<void, vcs::VcsErrorKind> mark_unresolved(GitServicePort& service,
                                                       const std::vector<std::string>& paths,
                                                       const git::BlobsByPath* blobs);

struct ContinueResult {
  enum class Kind : std::uint8_t { Done, NewConflicts, StillConflicted };
  Kind kind = Kind::Done;
  std::vector<std::string> conflict_paths;
};
// {"type":"Done"} or {"type":...,"conflict_paths":[...]}.
nlohmann::ordered_json to_json(const ContinueResult& outcome);

// Refuses while conflicted paths remain; otherwise concludes or advances the operation that git
// records as in progress and refreshes changes, tree, repo_info, history and pull_state.
std::expected<ContinueResult, vcs::VcsErrorKind> continue_in_progress(
    GitServicePort& service, const vcs::OperationContext& control);

// Abandons the operation in progress ("reset --merge" for conflicts without one) and refreshes
// the same sections; nothing in progress is success without a refresh.
std::expected<void, vcs::VcsErrorKind> abort_in_progress(GitServicePort& service,
                                                         const vcs::OperationContext& control);

struct AbortCommandError {
  std::string type;  // "abortBlocked" or "other"
  std::string message;
};
AbortCommandError abort_command_error(vcs::VcsErrorKind error);
// The error as the command log writes it: "abort blocked: " and the message for a refusal, the
// message alone otherwise.
std::string abort_error_text(const AbortCommandError& error);
nlohmann::ordered_json to_json(const AbortCommandError& error);

}  // namespace qm2::git_service
