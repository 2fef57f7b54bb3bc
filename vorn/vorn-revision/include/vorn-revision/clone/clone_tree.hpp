#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/link_realize.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/file_mtimes.hpp"

namespace vorn::revision {

// Paths longer than this are never entered: a folder node that holds itself or a cycle of
// links ends with InvalidNodeHierarchy instead of an endless walk.
inline constexpr std::size_t kMaxClonePathBytes = 4095;

// At most this many files of one tree are written at once.
inline constexpr std::size_t kCloneFileTasks = 100;

// Writes the children of node `request.first_child` of `request.state` below
// `request.folder` (which is made when missing). The walk runs one task per node block it
// touches, each loading its block once and taking in turn every item of that block (the rest
// of a folder's child chain); no task waits for another. Files go over one bounded channel to
// one writer, which writes each through a temporary beside it renamed into place, at most as
// many at once as the tracker's permits (100, growing with the files waiting up to 10,000 and
// half the open-file limit); a file's folder is made when the first file of it is written,
// and a folder that no file fills (empty, or all its children outside the view) by the walk.
// Links are followed into their linked state below their own folder by walks of their own on
// the same writer; a linked repository the call cannot reach is left out (no folder). A file
// already there is kept when it holds the node's content (counted retained); any other fails
// "File already exist in file system: {path}" unless the call's `force` is set, which removes
// it first (retried on the removal back-off, then "Failed to force delete existing file
// {path}"). A child name that is empty, ".", "..", holds "/" or NUL, or is the repository
// folder at the top, fails "Invalid node name in clone walk" before anything of it is written;
// a child whose path would pass 4,095 bytes fails InvalidNodeHierarchy ("Invalid node
// hierarchy in clone walk", also for a broken chain); a link on disk where a folder belongs is
// never written through. The first failure stops every walk and the writer; the files already
// written stay; every task has ended when it returns. `records` receives the modification
// time of each file written or retained. With `clear_stale_temps` (a clone taking over what an
// interrupted one left) the library's temporaries in each folder written to are removed first.
std::expected<void, error_set::RealizeError> write_clone_tree(const LinkTreeRequest& request,
                                                              CloneCounters& counters,
                                                              FileMtimeQueue& records,
                                                              bool clear_stale_temps = false);

// One file written as write_clone_tree writes its files (kept when it already holds the node,
// else refused or, under `force`, replaced), counted in `counters`.
std::expected<void, error_set::RealizeError> write_clone_file(
    const FilesystemOperation& operation, const SharedRepository& repository, const StateNode& node,
    const std::filesystem::path& absolute, const SharedPath& path, CloneCounters& counters,
    FileMtimeQueue& records, bool force);

// A folder the tree writers write into: made with its parents when missing, refused ("Failed
// to create directory {shown}") when something other than a real folder stands there.
std::expected<void, error_set::RealizeError> ensure_clone_folder(
    const FilesystemOperation& operation, const std::filesystem::path& at, std::string_view shown);

// The key of a folder in a CloneFolderSet: XXH3 (seed 0) of the path's bytes.
std::uint64_t clone_folder_key(const std::filesystem::path& at);

// Folder `at` in place for the files below it: nothing to do when `folders` knows it; else it
// is made (or found a real folder) one level at a time from the nearest known folder or the
// set's root down, each level refused ("Failed to create directory {level}") when something
// other than a real folder stands there, and each joins the set; each level made here joins
// `writes` when given.
std::expected<void, error_set::RealizeError> ensure_known_folder(
    const FilesystemOperation& operation, CloneFolderSet& folders, const std::filesystem::path& at,
    CloneWrites* writes = nullptr);

// Takes back what a clone wrote (`writes`, emptied): each file or link it wrote that is still
// exactly as it left it (same size, time and inode), then each folder it made, the deepest
// first, only while empty. What anyone else put there, or changed, stays. Never fails.
void take_back_clone_writes(CloneWrites& writes);

// The files a root-file clone writes: the roots and what their dependency lists reach.
struct CloneRootFiles {
  std::vector<std::string> paths;  // repository paths
  std::vector<std::string> tags;   // an entry is followed when it has one of them; empty: all
  bool recursive = false;          // follow the lists of what the roots' lists name
  std::uint32_t depth_limit = 0;   // lists of nodes this deep or deeper stay unread; 0: none
};

// Writes the root files of `request.state` below `request.folder` and the nodes their
// dependency lists reach (each node once, however often it is named): "dependencyResolveBegin"
// first, one "dependencyResolveItem" per node newly reached, "dependencyResolveEnd" with the
// count of nodes reached once the walk has ended (not after a root fails). Each root and each
// target is one item of the same per-block walk as write_clone_tree's. A root that is no
// repository path fails "Invalid path: {}", one the state does not hold "Root file not found:
// {}" (before anything is written); a root's folder that cannot be made "Failed to root path
// parent directory". Only files are written, and not those outside the view; a folder, a link
// or an excluded node still leads on to its dependencies, and a target's folder is made
// ("Creating parent directory"). A list that cannot be read counts as none; a target whose
// path cannot be built or holds a name no working tree may hold is passed over. Files are
// written as write_clone_tree writes them (`clear_stale_temps` as there, for the folders of
// the files written).
std::expected<void, error_set::RealizeError> write_clone_root_files(const LinkTreeRequest& request,
                                                                    const CloneRootFiles& roots,
                                                                    CloneCounters& counters,
                                                                    FileMtimeQueue& records,
                                                                    bool clear_stale_temps = false);

}  // namespace vorn::revision
