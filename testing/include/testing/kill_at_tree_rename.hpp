#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "vorn-io/io_seam.hpp"

namespace testing_support {

// For the child of a kill round: the process ends itself with SIGKILL as the `n`th file of the
// working tree at `tree` is put in place (its rename), the repository folder `.vorn` left out,
// so the round stops between one file of the tree and the next.
inline void kill_at_tree_rename(vorn::io::IoSeam& seam, const std::filesystem::path& tree, int n) {
  auto placed = std::make_shared<std::atomic<int>>(0);
  seam.fail_when([tree, placed, n](const vorn::io::IoCall& call) -> std::optional<int> {
    if (call.op == vorn::io::IoOp::Rename && vorn::io::io_path_within(call.target, tree) &&
        !vorn::io::io_path_within(call.target, tree / ".vorn") && ++*placed == n) {
      ::kill(::getpid(), SIGKILL);
    }
    return std::nullopt;
  });
}

}  // namespace testing_support
