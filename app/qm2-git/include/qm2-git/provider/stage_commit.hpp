#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Adding chosen paths to the index and committing them. Paths reach git as native bytes and
// literal names (GIT_LITERAL_PATHSPECS=1); more than 20 go through a paths file in the git
// folder (see write_pathspec_file), removed after the run whatever its outcome. Blocking;
// thread-safe.

struct StagingRunContext {
  vcs::CancelToken token;
  std::optional<vcs::ProgressSender> progress;
};

// The progress text of one line of "add --verbose": "Staging " and the file name of the path
// between the apostrophes of an "add '...'" line; nothing for any other line.
std::optional<std::string> staged_path_progress_text(std::string_view line);

// "add --verbose --sparse" with the paths, one "Staging <name>" text per added file. A git
// that refuses an option ("unknown option", "invalid option") gets one plain "add -- <paths>"
// with every path on the command line and no progress; its failure is the result.
std::expected<void, vcs::VcsErrorKind> stage_paths(const GitRepoHandles& repo,
                                                   const std::vector<std::filesystem::path>& paths,
                                                   const StagingRunContext& staging);

// "commit -m <message>" ("-c commit.gpgsign=false" in front when the context turns signing
// off), then "--only" and the stage list when it is not empty; returns the short hash git's
// summary line shows (empty when none). A failure comes back classified.
std::expected<std::string, vcs::VcsErrorKind> commit_paths(
    const GitRepoHandles& repo, const std::string& message,
    const std::vector<std::filesystem::path>& stage_list, const vcs::CancelToken& token);

}  // namespace qm2::git
