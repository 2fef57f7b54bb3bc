#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qm2-vorn-service/service.hpp"

// The service's actions on the working copy's files, and its two read services over history.
namespace qm2::vorn_service {

// Discards the changes of the selected paths (relative, compared as paths; a folder selects
// what is below it, committed and new): staged changes are unstaged, new files deleted (with
// the new folders that leaves empty), the others rewritten with their content at the revision
// the working copy is on. Then the changes and the tree are reloaded and announced. Refused
// before anything changes: a conflicted path in the selection, and a folder standing where a
// file comes back that holds a file the revert would not delete. Paths that would leave the
// working tree or pass through a link are refused; a file is replaced through a temporary
// file beside it. A step that fails once files changed reloads and announces the lists before
// its error. On success `emit` (when given) is called with "vcs://state/changes" and then
// "vcs://state/tree". Blocking.
Result revert_files(VornProjectService& service, const std::vector<std::string>& selection,
                    const OpContext& ctx,
                    const std::function<void(const std::string& event)>& emit = {});

// The revert's two file steps on a path relative to `root`. Both refuse a path that is
// absolute or has an empty, "." or ".." part, or whose folders below the root include a link
// ("revert: could not delete {}: invalid path", "revert: write {}: invalid path").
// delete_in_tree removes a file, a link (as a link) or a folder with what is below it; a
// missing one is no failure. replace_in_tree makes the missing folders (checking each again
// after it is made), copies `source` into a temporary file beside the target (created
// exclusively, never through a link) in pieces, keeps the old file's mode, makes it durable
// and renames it over the target, so the target is the old file or the new one, never cut; a
// `source` that is a link is put back as a link of the same text (renamed over the target in
// one step). An empty folder at the target is removed first; a folder that holds anything
// stays, and the write fails.
Result delete_in_tree(const std::filesystem::path& root, const std::string& rel);
Result replace_in_tree(const std::filesystem::path& root, const std::string& rel,
                       const std::filesystem::path& source);

// Takes the resolutions of the paths back, so they are conflicted again. After "branch-info"
// (its failure is the result): "revert-unresolve" while a revert is the active operation;
// else, with a merge staged,
// "merge-unresolve", then "cherry-pick-unresolve" and "revert-unresolve" on "Invalid merge
// type"; without one "cherry-pick-unresolve", then "revert-unresolve". Any other failure (for
// one, "No conflict to unresolve") is the result. Then the changes are reloaded and announced.
// Blocking.
Result unresolve_paths(VornProjectService& service, const std::vector<std::string>& paths,
                       const OpContext& ctx);

// The histories back from both sides of a merge ("ancestors-from", 500 revisions each).
std::expected<std::pair<std::vector<HistoryRecord>, std::vector<HistoryRecord>>, vcs::VcsErrorKind>
merge_side_ancestors(const std::filesystem::path& root, std::string_view identity,
                     std::string_view first, const OpContext& ctx, std::string_view second);

// The content address of the file `path` at `revision` ("HEAD" allowed).
std::expected<std::string, vcs::VcsErrorKind> resolve_blob_address(VornProjectService& service,
                                                                   std::string_view revision,
                                                                   std::string_view path);

}  // namespace qm2::vorn_service
