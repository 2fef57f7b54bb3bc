#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace qm2::git {

// The file steps of the provider's working-tree writes, so tests can make one fail (runs as
// root see no permission errors). `step` is "open", "write", "rename", "mkdir" or "pathspec".
using WorktreeFaultHook =
    std::function<std::error_code(std::string_view step, const std::filesystem::path& path)>;

// Installs the hook (an empty one removes it); returns the previous one. Not for production.
WorktreeFaultHook set_worktree_fault_hook(WorktreeFaultHook hook);

}  // namespace qm2::git
