#pragma once

#include <filesystem>

namespace vorn::revision {

// Deletes the side files a merge left beside a conflicted file (its name followed by "~mine",
// "~theirs" and "~base", in that order), read-only ones included. Missing files and failed
// deletions are ignored: a side file that cannot go stays. A path without a file name does
// nothing.
void remove_conflict_side_files(const std::filesystem::path& path);

}  // namespace vorn::revision
