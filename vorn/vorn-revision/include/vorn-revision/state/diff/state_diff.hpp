#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Which of the repository's filters a diff applies: the ignore filter, the view filter.
namespace diff_filter {
inline constexpr std::uint16_t Ignore = 0x1;
inline constexpr std::uint16_t View = 0x2;
}  // namespace diff_filter

// Whether the filters that `filter` selects exclude the path (the root never is).
bool diff_path_excluded(const Repository& repository, const SharedPath& path, bool is_directory,
                        std::uint16_t filter);

// Compares the subtrees below `from` and `to` (two nodes of two states; kNoNode for a side
// without one) and puts one record per difference into the sink: adds, deletes (with their
// subtrees), moves (a staged move, or a name that changed only in case), changed files and
// folders, type changes as a delete and an add; link pairs are compared in their linked states.
// `path` is the position of both nodes; paths the selected filters exclude are left out. The
// records come in walk order; callers that need another sort them.
std::expected<void, StateError> diff_states(const NodeChangeState& from, const NodeChangeState& to,
                                            const SharedPath& path, std::uint16_t filter,
                                            ChangeSink& sink);

}  // namespace vorn::revision
