#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

using error_set::StateError;

// What one marking call did, counted across the paths it was given.
struct DirtyCounters {
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> deleted{0};  // nodes marked deleted, and dirty adds taken back
};

// What the caller already knows about a path on disk.
struct PathObservation {
  enum class Kind : std::uint8_t { Unknown, Exists, Absent };
  Kind kind = Kind::Unknown;
  bool is_directory = false;  // with Exists; a link is never a directory here
};

// Marks one repository path in `target` from what the disk holds there and what `target` and
// `base` (the state `target` was derived from) hold: a file with a node is modified, a new
// file or folder is added (missing parent folders get nodes marked dirty), a path gone from
// disk is deleted with its whole subtree, a dirty add gone again is removed, and a folder on
// disk has each of its entries and each child node without an entry marked in turn. Nothing
// is written. Only a missing entry on disk counts as absent and only a missing node as "not in
// the state": any other failure to look (a refused metadata query or listing, an unreadable
// block) fails the marking.
std::expected<void, StateError> mark_dirty_path(const PathObservation& observed,
                                                const Repository& repository,
                                                const RevisionState& base,
                                                const RevisionState& target, const SharedPath& path,
                                                DirtyCounters& counters);

// Makes sure every folder of `parent` ("/"-separated) has a node in `target`, new ones marked
// Dirty, and returns the id of the deepest.
std::expected<std::uint32_t, StateError> create_dirty_parent_directories(
    const Repository& repository, const RevisionState& target, std::string_view parent);

// Marks every path (those the repository's ignore filters exclude are skipped unless the call
// forces) and, when anything was marked, writes `target` as a state derived from `base` and
// returns its address; otherwise `target`'s unchanged address. Needs the write token ("dirty
// requires write access") once something was marked.
std::expected<error_set::Hash, StateError> apply_dirty_paths(const std::vector<SharedPath>& paths,
                                                             const Repository& repository,
                                                             const RevisionState& base,
                                                             const RevisionState& target);

// Marks `paths` in the instance's staged state (its current state when nothing is staged),
// judged against the current state, and stores the result as the staged anchor when it is a
// new state. Returns the staged state's address.
std::expected<error_set::Hash, StateError> reapply_dirty_paths(
    const Repository& repository, const std::vector<SharedPath>& paths);

}  // namespace vorn::revision
