#pragma once

#include <cstdint>
#include <string>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The dump's arguments: an empty text is "not given"; `max_depth` counts the top level as 1,
// 0 lists everything.
struct RepositoryDumpArgs {
  std::string revision;
  std::string path;
  std::uint64_t max_depth = 0;
};

// Lists one state of the repository as events of the running call: "repositoryDumpBegin",
// "repositoryStateDump", one "repositoryStateDumpNode" per node (parents before children,
// links followed), then "repositoryDumpEnd", which follows a failure of the listing too. The
// state is the given revision ("Invalid revision"), else the staged state, else the current
// revision, else (no anchor readable) the empty state. A path lists that node and its subtree
// ("repository context has no working-tree path", "Invalid repository path"); a path inside a
// linked repository is listed from the linked state. Listing failures come under "Failed to
// dump repository revision state"; a repeated node in a sibling chain ends the listing with
// an error instead of looping.
RepositoryResult<void> repository_dump(const SharedRepository& repository,
                                       const RepositoryDumpArgs& args);

}  // namespace vorn::revision
