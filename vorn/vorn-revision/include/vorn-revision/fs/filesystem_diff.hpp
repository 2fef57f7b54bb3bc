#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The differences between the working tree below `path` (a path of `repository`, whose
// working tree holds it) and the subtree of `target`'s node (target.node kNoNode or 0: the
// target holds nothing there), as changes leading from the target state to the disk, in path
// order, paths relative to the target's repository:
// - Add: on disk only (a folder, each entry below it too; a link on disk is not entered);
//   `from` has no node, `to` names no node and carries File for a regular file;
// - Delete: in the target only (a folder, each node below it too; a linked repository's node
//   is not entered); `from` is the target node, `to` has none;
// - Keep: a file whose content on disk differs from the target node's (sizes, then the
//   recorded time, then the content; an unreadable file counts as differing); `from` the
//   target node, `to` as for an Add;
// - a different kind on either side (file, folder, link): a Delete and an Add at one path.
// A folder of a linked repository that stands as a folder on disk is not compared. Entries
// the filters that `filter` selects (diff_filter bits) exclude are left out, on both sides.
// `base` is the state the working tree was last written from (its node at `path`, or kNoNode
// to look the path up): only the target is compared, but when `base` holds another state a
// file's recorded time is taken for "unchanged" only where `base` holds the target's content
// at that path (the time vouches for what was written, not for the target); elsewhere the
// content is compared. Reads only (nothing is queued), through `provider` when given, else
// through an operation of its own; what it saw of each file or link it reports a change of
// (and of each target file absent on disk) is noted in that operation (note_checked), so an
// update through `provider` replaces it only while it still shows that.
std::expected<std::vector<NodeChange>, error_set::StateError> diff_filesystem_state(
    const SharedPath& path, const SharedRepository& repository, const NodeChangeState& base,
    const NodeChangeState& target, std::uint16_t filter,
    const FilesystemOperation* provider = nullptr);

}  // namespace vorn::revision
