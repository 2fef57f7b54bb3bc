#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "vorn-io/dir_stream.hpp"
#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {

// The counts of one unstage operation, added to by its walks (atomic); totalCount is their
// sum.
struct UnstageCounters {
  std::atomic<std::uint64_t> directory_unstaged{0};
  std::atomic<std::uint64_t> directory_discarded{0};
  std::atomic<std::uint64_t> file_unstaged{0};
  std::atomic<std::uint64_t> file_discarded{0};
};

// Clears the staged marks of every node below folder `folder` (a dirty node keeps its dirty
// mark and action bits), depth first in sibling order, counting folders and files and sending
// one "fileUnstageFile" event (action 0) per file or link. A child listed under another parent
// fails with "Invalid node hierarchy in unstage walk".
std::expected<void, StateError> unstage_child_nodes(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::shared_ptr<UnstageCounters> counts, std::uint32_t folder);

// The listing of a working-tree folder, or the platform's error.
io::IoResult<io::IoDirStream> open_directory_listing(std::filesystem::path path);

}  // namespace vorn::revision
