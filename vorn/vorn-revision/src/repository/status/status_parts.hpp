#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision::status_detail {

// A folder still to be listed by the count: the state (with its repository) that holds it,
// its path and its node.
struct CountItem {
  SharedRepository repository;
  SharedState state;
  SharedPath path;
  std::uint32_t node = 0;
};

struct CountResult {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::optional<CountItem> pending;
};

// The count of one path's own node in `state`: nothing for a path that does not resolve, 1
// file for a file, 1 folder (and the folder, or a link's target, to list) otherwise.
// Failures: "resolving count path", "reading count path node", "resolving count path link
// target".
RepositoryResult<CountResult> count_status_path(const SharedRepository& repository,
                                                const SharedState& state, const SharedPath& path);

// Lists the queued folders with the status's count workers and returns the folders and
// files found below them. "Count worker task failed" for a worker that ended abnormally,
// else the first listing failure.
RepositoryResult<std::pair<std::uint64_t, std::uint64_t>> run_count_workers(
    std::vector<CountItem> items);

}  // namespace vorn::revision::status_detail
