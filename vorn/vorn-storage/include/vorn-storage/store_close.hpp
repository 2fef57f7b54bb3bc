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

// The file of bucket `bucket` of group `group` below the store folder `root` when it is
// missing although the group had a level marker at open (`marker_level`, as read then, not
// 0): the mutable store keeps a file for every bucket of a group with a marker (the commit
// that writes a group's first marker writes every bucket file right after it, a change of
// the bucket count writes every new bucket file before its marker, and a bucket file is
// never removed), so the records of that bucket were lost with the file. A group that had
// a marker before every bucket got a file (a store fanned out by an older client) may name
// a file that never held records.
std::optional<std::filesystem::path> missing_bucket_file(const std::filesystem::path& root,
                                                         std::uint32_t group, std::uint32_t bucket,
                                                         std::uint64_t marker_level);

}  // namespace vorn::storage
