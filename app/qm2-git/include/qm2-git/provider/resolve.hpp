#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qm2-git/provider.hpp"
#include "qm2-git/provider/conflicts.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Working-file steps of a conflict resolution. A repository-relative path is refused (Internal)
// when it is absolute, empty, holds "..", or passes through ".git" or a symbolic link. Files
// are written beside the target and renamed over it, keeping its mode. Blocking; thread-safe.

// The object ids of index stages 1, 2 and 3 of the path ("ls-files --stage"); three nulls when
// the run fails or the path is not conflicted. Never fails.
FrontendBlobs read_conflict_stage_ids(const GitRepoHandles& repo, std::string_view path,
                                      const vcs::CancelToken& token);

std::expected<std::string, vcs::VcsErrorKind> read_worktree_file(const GitRepoHandles& repo,
                                                                 std::string_view path);
std::expected<void, vcs::VcsErrorKind> write_worktree_file(const GitRepoHandles& repo,
                                                           std::string_view path,
                                                           std::string_view bytes);
// The commit's version of `path` ("cat-file --filters <commit>:<path>", streamed) written as a
// new file: at the path when nothing is there (lstat: a link counts), else at the first free
// "<stem>_restored.<ext>", "<stem>_restored_2.<ext>", ... beside it; nothing existing is ever
// overwritten. Missing folders are created (each checked). Returns the path written.
std::expected<std::filesystem::path, vcs::VcsErrorKind> restore_file_copy(
    const GitRepoHandles& repo, std::string_view commit, std::string_view path,
    const vcs::CancelToken& token);

// "add -- <path>" as a literal name, classified.
std::expected<void, vcs::VcsErrorKind> add_path(const GitRepoHandles& repo, std::string_view path,
                                                const vcs::CancelToken& token);

}  // namespace qm2::git
