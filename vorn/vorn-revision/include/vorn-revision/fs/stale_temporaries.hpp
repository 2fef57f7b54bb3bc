#pragma once

#include <filesystem>

namespace vorn::revision {

// Removes the library's temporaries that a write cut short (a killed process) left in
// `folder`: only regular files with a temporary's name go. A folder that cannot be listed is
// left as it is. The same writes come again on the next run, so their folders are where to
// look.
void remove_stale_temporaries_in(const std::filesystem::path& folder);

}  // namespace vorn::revision
