#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"

// A branch's descriptive record: one typed metadata blob in the immutable store ("id",
// "name", "category", "creator", "created", "protect", and for a branch with branch points
// "stack", "parent", "branch-point"), named by its "branch-metadata" record.
namespace vorn::revision {

// Writes the blob (an empty one is not written and has the zero hash) and stores its hash
// as the branch's "branch-metadata" record. Write failures gain "Failed to serialize branch
// metadata"; the record store fails as store_branch_value does (the blob is then written).
BranchResult<error_set::Hash> serialize_branch_metadata(const Repository& repository,
                                                        const RepositoryId& branch,
                                                        std::span<const std::uint8_t> blob);

// The validated blob under `hash` (at most 1 MiB); failures gain "Failed to deserialize
// branch metadata".
BranchResult<MetadataBytes> read_branch_metadata(const Repository& repository,
                                                 const error_set::Hash& hash);

// The blob of the branch found by find_branch_metadata (local record, else the server).
BranchResult<MetadataBytes> get_branch_metadata(const Repository& repository,
                                                const RepositoryId& branch);

// A branch as its head record and its metadata tell it.
struct BranchInfo {
  error_set::Hash head;
  std::string name;
  std::string category;
  RepositoryId parent{};
  error_set::Hash branch_point;
  std::string creator;
  std::uint64_t created = 0;
  std::vector<BranchParent> stack;
};
// The head (load_branch_head; its failure is returned and nothing is decoded) and the
// leniently decoded fields of `blob`; the stack is read_branch_parent's: a present "stack" is
// the ancestry even when it holds no whole point, and only a blob with "parent" but no "stack"
// gets a one-point stack of "branch-point" and "parent".
BranchResult<BranchInfo> branch_info_from_metadata(const Repository& repository,
                                                   const RepositoryId& branch,
                                                   std::span<const std::uint8_t> blob);

// "created" as an unsigned 64-bit value; 0 when missing or unreadable.
std::uint64_t read_branch_created(std::span<const std::uint8_t> record);

// Fills an empty record for a new branch: "id", "name", "category", "creator", "created",
// "protect" (false), then with branch points "stack", "parent" and "branch-point" (failures of
// the last two are dropped). Each failure ends it under its own context.
MetadataResult<void> populate_branch_metadata(MetadataBytes& record, const RepositoryId& branch,
                                              std::string_view name, std::string_view category,
                                              std::string_view creator, std::uint64_t created,
                                              std::span<const BranchParent> stack);
// Sets each of "category", "creator" (text) and "created" (unsigned 64-bit) that cannot be
// read; present values stay. Returns whether it set any.
MetadataResult<bool> patch_branch_metadata(MetadataBytes& record, std::string_view category,
                                           std::string_view creator, std::uint64_t created);

}  // namespace vorn::revision
