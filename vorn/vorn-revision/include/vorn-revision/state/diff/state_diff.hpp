#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn-revision/filters.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"
#include "vorn-revision/util/task_bound.hpp"

namespace vorn::revision {

// Which of the repository's filters a diff applies: the ignore filter, the view filter.
namespace diff_filter {
inline constexpr std::uint16_t Ignore = 0x1;
inline constexpr std::uint16_t View = 0x2;
}  // namespace diff_filter

// Whether the filters that `filter` selects exclude the path (the root never is); an excluded
// path is reported to the running call as a "filterExclude" event.
bool diff_path_excluded(const Repository& repository, const SharedPath& path, bool is_directory,
                        std::uint16_t filter);

// A state whole folders may be taken over from: a folder of the to side that stands, unchanged
// and unstaged, at the same path of this state with the from side's address is reported as
// one Graft record instead of being compared. Only folders at or below a pattern of the form
// "<folder>/**" qualify. Read only; shared by every task of a diff.
struct GraftContext {
  SharedRepository repository;
  SharedState state;
  FilterRules patterns;
};

// True when the path lies at or below the folder of a pattern "<folder>/**" (compared byte for
// byte with the path's lower-case text). False for the root and "." and for any list holding a
// re-including pattern.
bool path_under_recursive_pattern(const FilterRules& patterns, const SharedPath& path);

// Compares the subtrees below `from` and `to` (two nodes of two states; kNoNode for a side
// without one) and puts one record per difference into the sink: adds, deletes (with their
// subtrees), moves (a staged move, or a name that changed only in case), changed files and
// folders, type changes as a delete and an add, grafts; link pairs are compared in their
// linked states unless the to side's `link_access` refuses the linked repository. `path` is
// the position of both nodes; paths the selected filters exclude are left out.
//
// Folder pairs are compared off an explicit queue by the calling thread and helper tasks (one
// slot of `bound`, default TaskBound::default_limit(), each); no pair waits on another, so any
// width and depth finish on any pool with a flat stack. The order of the records is not
// defined. With a list sink the records reach the list when the walk ends; with a channel sink
// they are sent as found, from many threads. A block that cannot be read fails the
// diff; only a node that does not exist counts as absent. Cancelling the calling task's token ends
// every part at its next step with "Diff cancelled". The call returns after every job it
// started has ended; records already delivered stay delivered on failure.
std::expected<void, StateError> diff_states(const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& path, std::uint16_t filter,
                                            ChangeSink& sink,
                                            std::shared_ptr<const GraftContext> graft = nullptr,
                                            std::shared_ptr<const TaskBound> bound = nullptr);

}  // namespace vorn::revision
