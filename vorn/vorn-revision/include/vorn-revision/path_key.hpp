#pragma once

#include <filesystem>
#include <string>

namespace vorn::revision {

// The key under which the process-wide per-path tables (write locks, repository locks, store
// caches) file a path: absolute, lexically normalised, without a trailing separator. Two
// spellings of one folder ("a/./b", "a/b/", a relative path) are one key, so a task cannot
// wait on itself through a second spelling. Links are not resolved.
std::string path_key(const std::filesystem::path& path);

}  // namespace vorn::revision
