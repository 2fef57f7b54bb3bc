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

// Folder paths longer than this are never entered: a folder node that holds itself or a
// cycle of links ends with InvalidNodeHierarchy instead of an endless walk.
inline constexpr std::size_t kMaxClonePathBytes = 4095;

// At most this many files of one tree are written at once.
inline constexpr std::size_t kCloneFileTasks = 100;

// Writes the children of node `request.first_child` of `request.state` below
// `request.folder` (which is made when missing): folders are made, files written through a
// temporary beside them and renamed into place, links followed into their linked state
// below their own folder. The walk keeps an explicit stack. A file already there is kept
// when it holds the node's content (counted retained); any other fails "File already exist
// in file system: {path}" unless the call's `force` is set, which removes it first (retried
// on the removal back-off, then "Failed to force delete existing file {path}"). A child name
// that is empty, ".", "..", holds "/" or NUL, or is the repository folder at the top, fails
// "Invalid node name in clone walk" before anything of it is written; a link on disk where a
// folder belongs is never written through. The first failure ends the walk; the files
// already written stay. `records` receives the modification time of each file written or
// retained. With `clear_stale_temps` (a clone taking over what an interrupted one left) the
// library's temporaries found in each folder are removed first.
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
// count of nodes reached once the roots are in (not after a root fails). A root that is no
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
