#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vorn/backend/op_frame.hpp"

// Taking a side (or taking a resolution back) for files of the merge, revert or cherry-pick
// in progress: one call under the row's key, then the store flush whatever the outcome.
namespace qm2::vorn_backend {

enum class ResolveKind {
  MergeMine,
  MergeTheirs,
  RevertMine,
  RevertTheirs,
  CherryPickMine,
  CherryPickTheirs,
  // Resolved conflicts back to unresolved: of the merge (with the server's say), of a revert
  // or cherry-pick (offline).
  MergeUnresolve,
  RevertUnresolve,
  CherryPickUnresolve,
  // The paths settled with their working-tree content: the merge with the server's say, the
  // revert and cherry-pick offline.
  Merge,
  Revert,
  CherryPick,
};

// The row's key ("merge-resolve-mine", "revert-resolve-theirs", ...).
std::string_view resolve_key(ResolveKind kind);

// Paths relative to `root` are joined onto it; absolute ones go as they are, in order. The
// library refuses a pending operation of another kind ("Invalid merge type") or none ("No
// merge is in progress"); the refusal is the error's message. The store is flushed after the
// call also when it failed or was cancelled. Blocking.
std::expected<void, vcs::VcsErrorKind> resolve_files(ResolveKind kind,
                                                     const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     const std::vector<std::string>& paths,
                                                     const OpContext& ctx);

// The merge, revert or cherry-pick in progress abandoned ("merge-abort", "revert-abort",
// "cherry-pick-abort", offline): the library brings the working tree back to the current revision
// and removes the conflict files and the record. It refuses with "No merge is in progress" or, when
// another kind is pending, "Invalid merge type", leaving everything as it was. The store is
// flushed after the call whatever it gave. Blocking.
enum class AbortKind { Merge, Revert, CherryPick };
std::string_view abort_key(AbortKind kind);
std::expected<void, vcs::VcsErrorKind> abort_pending(AbortKind kind,
                                                     const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     const OpContext& ctx);

}  // namespace qm2::vorn_backend
