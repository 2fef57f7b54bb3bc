#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// The report of a store below `root` that goes away with changed buckets no flush wrote:
// the groups among the 256 that `changed` names are logged at error level under `target`,
// as changes lost. Nothing is written: the owner flushes before letting the store go.
void report_loss_on_close(const std::filesystem::path& root, const char* target,
                          const std::function<bool(std::uint32_t group)>& changed);

// The newest file that the mutable store's bucket read set a corrupt file of bucket `bucket`
// of group `group` below the store folder `root` aside as, when it ever did: records missing
// from that bucket may have been lost with it.
std::optional<std::filesystem::path> set_aside_bucket_file(const std::filesystem::path& root,
                                                           std::uint32_t group,
                                                           std::uint32_t bucket);

// The file of the only bucket of group `group` below the store folder `root` when it is
// missing although the group's level marker, `marker_level` as read at open, names one
// bucket: the commit that writes a group's first marker writes its bucket right after, and a
// bucket is never removed, so the records of that bucket were lost with the file.
std::optional<std::filesystem::path> missing_bucket_file(const std::filesystem::path& root,
                                                         std::uint32_t group,
                                                         std::uint64_t marker_level);

}  // namespace vorn::storage
