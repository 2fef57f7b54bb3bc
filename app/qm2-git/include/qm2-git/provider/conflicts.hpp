#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Conflict tools. Paths are repository-relative texts as git prints them; they reach git as
// literal names, and a path joined to the working tree is refused when it is absolute, empty,
// holds "..", or passes through ".git" or a symbolic link. Working files are written beside
// and renamed over (mode kept). Blocking; thread-safe.

// The blob ids of one conflicted path as the front end sends them.
struct FrontendBlobs {
  std::optional<std::string> base_oid;
  std::optional<std::string> ours_oid;
  std::optional<std::string> theirs_oid;
  friend bool operator==(const FrontendBlobs&, const FrontendBlobs&) = default;
};
using BlobsByPath = std::map<std::string, FrontendBlobs, std::less<>>;

// base, ours, theirs.
using BlobTriple = FrontendBlobs;

enum class ConflictSide : std::uint8_t { Current = 0, Incoming = 1 };
// "Current" or "Incoming", as the front end writes the side.
std::string_view conflict_side_name(ConflictSide side);
std::optional<ConflictSide> parse_conflict_side(std::string_view text);

// A rebase has stopped ("rebase-merge" or "rebase-apply" in the git folder). Never fails.
bool is_rebase_in_progress(const GitRepoHandles& repo, const vcs::CancelToken& token);
// "checkout --ours|--theirs -- path" (any other flag is refused).
std::expected<void, vcs::VcsErrorKind> checkout_conflict_side(const GitRepoHandles& repo,
                                                              std::string_view flag,
                                                              std::string_view path,
                                                              const vcs::CancelToken& token);
// Out of the index, then the working file is deleted (a failed deletion is ignored).
std::expected<void, vcs::VcsErrorKind> untrack_and_remove_path(const GitRepoHandles& repo,
                                                               std::string_view path,
                                                               const vcs::CancelToken& token);
// An LFS pointer left in a tracked working file gives way to the local object's content when
// the store has it. Never fails.
void restore_lfs_content(const std::filesystem::path& repo_dir, std::string_view path);
// The stored bytes of an object ("cat-file -p"), unclassified errors.
std::expected<std::string, vcs::VcsErrorKind> read_git_object(const GitRepoHandles& repo,
                                                              std::string_view object,
                                                              const vcs::CancelToken& token);
// The blob's content written to the working file, parents created.
std::expected<void, vcs::VcsErrorKind> write_blob_to_worktree(const GitRepoHandles& repo,
                                                              std::string_view oid,
                                                              std::string_view path,
                                                              const vcs::CancelToken& token);
// Keeps one whole side of each path, in order; stops at the first failure.
std::expected<void, vcs::VcsErrorKind> take_conflict_side(const GitRepoHandles& repo,
                                                          const std::vector<std::string>& paths,
                                                          ConflictSide side,
                                                          const BlobsByPath* blobs);

// The blob of `path` in `revision`, or nothing.
std::optional<std::string> resolve_blob_at(const GitRepoHandles& repo, std::string_view revision,
                                           std::string_view path, const vcs::CancelToken& token);
// The three sides of a conflicted path, from the operation in progress. Never fails.
BlobTriple resolve_conflict_sides(const GitRepoHandles& repo, std::string_view path,
                                  const vcs::CancelToken& token);
// The working file rewritten with conflict markers from the three blobs.
std::expected<void, vcs::VcsErrorKind> regenerate_conflict_file(const GitRepoHandles& repo,
                                                                std::string_view path,
                                                                const BlobTriple& blobs,
                                                                const vcs::CancelToken& token);
// Puts the conflict stages back into the index and the markers into the working file. With
// no side known at all the working file is kept; content merge-file refuses is replaced by
// the current side when that is known, else the refusal is the result.
std::expected<void, vcs::VcsErrorKind> mark_path_unresolved(
    const GitRepoHandles& repo, std::string_view path, const std::optional<FrontendBlobs>& blobs);

// A full object id: 40 or 64 hexadecimal digits.
bool is_full_object_id(std::string_view oid);

}  // namespace qm2::git
