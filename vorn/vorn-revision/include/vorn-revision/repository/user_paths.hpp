#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// A caller's path as a repository path ("/"-separated, relative to the working tree, no
// leading or trailing "/"): a relative path is taken against `working_directory` (the
// working tree when empty); "." and ".." are folded. A path outside the working tree is
// refused ("path {p} is outside the repository working tree").
RepositoryResult<std::string> repository_relative_path(const std::filesystem::path& worktree,
                                                       std::string_view path,
                                                       std::string_view working_directory);

// The same for a list, in order; the first refusal is the result.
RepositoryResult<std::vector<std::string>> resolve_input_paths(
    const std::filesystem::path& worktree, const std::vector<std::string>& paths,
    std::string_view working_directory);

}  // namespace vorn::revision
