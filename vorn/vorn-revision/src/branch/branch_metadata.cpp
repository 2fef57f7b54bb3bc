/*
 * Builds, stores and reads the metadata record of a branch, a blob of keyed values reached through
 * its hash. A write stores the blob first and then points the branch's "branch-metadata" entry at
 * it; a read follows the same two steps, finding the hash and then loading the blob.
 * populate_branch_metadata fills a record in memory and patch_branch_metadata adds only what is
 * absent, so neither has any effect on the store until the record is serialized.
 */
#include "vorn-revision/branch/branch_metadata.hpp"

#include <cstring>

#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;

namespace {
// The blob functions take the value type as a plain 32-bit number, so the enum values are
// converted once here.
constexpr std::uint32_t kBool = static_cast<std::uint32_t>(MetadataValueType::Boolean);
constexpr std::uint32_t kId = static_cast<std::uint32_t>(MetadataValueType::Identifier);
constexpr std::uint32_t kHash = static_cast<std::uint32_t>(MetadataValueType::Hash);
constexpr std::uint32_t kBytes = static_cast<std::uint32_t>(MetadataValueType::Bytes);
}  // namespace

BranchResult<es::Hash> serialize_branch_metadata(const Repository& r, const RepositoryId& branch,
                                                 std::span<const std::uint8_t> blob) {
  // The blob has to be written before the branch entry changes. If this step fails, the entry
  // still points at the previous record.
  auto hash = es::with_context<es::BranchError>(write_metadata_blob(r, blob),
                                                ctx::failed_to_serialize_branch_metadata);
  if (!hash) return hash;
  if (auto s = store_branch_value(r, "branch-metadata", branch, *hash); !s)
    return std::unexpected(std::move(s.error()));
  return hash;
}

BranchResult<MetadataBytes> read_branch_metadata(const Repository& r, const es::Hash& hash) {
  return es::with_context<es::BranchError>(read_metadata_blob(r, hash),
                                           ctx::failed_to_deserialize_branch_metadata);
}

// The hash may come from the server when there is no local entry. Unlike load_branch_metadata,
// this does not store that hash, so it also suits a repository without write access.
BranchResult<MetadataBytes> get_branch_metadata(const Repository& r, const RepositoryId& branch) {
  auto hash = find_branch_metadata(r, branch);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return read_branch_metadata(r, *hash);
}

BranchResult<BranchInfo> branch_info_from_metadata(const Repository& r, const RepositoryId& branch,
                                                   std::span<const std::uint8_t> blob) {
  // A branch with metadata but no revision yet yields a zero head and passes; the call fails only
  // when the head lookup itself reports an error.
  auto head = load_branch_head(r, branch);
  if (!head) return std::unexpected(std::move(head.error()));
  BranchMetadataFields f;
  read_branch_metadata_fields(blob, f);
  BranchInfo out;
  out.head = *head;
  out.name = std::move(f.name);
  out.category = std::move(f.category);
  out.parent = f.parent;
  // The branch point is a full revision hash, hence 32 bytes, whereas branch ids are 16.
  std::memcpy(out.branch_point.bytes.data(), f.branch_point.data(), 32);
  out.creator = std::move(f.creator);
  out.created = f.created;
  // The ancestry by the one rule every reader of branch parents uses.
  out.stack = read_branch_parent(blob);
  return out;
}

// A record without a creation time reads as 0, which callers cannot tell from a stored 0.
std::uint64_t read_branch_created(std::span<const std::uint8_t> record) {
  return metadata_get_u64(record, "created").value_or(0);
}

// Stops at the first key that cannot be set and leaves the earlier keys in the record, so after an
// error the caller holds a partly filled record that must not be serialized.
MetadataResult<void> populate_branch_metadata(MetadataBytes& record, const RepositoryId& branch,
                                              std::string_view name, std::string_view category,
                                              std::string_view creator, std::uint64_t created,
                                              std::span<const BranchParent> stack) {
  const std::uint8_t protect = 0;
  // The id is stored inside the record because the archived listing gets only the record's hash
  // and has no other way back to the branch.
  if (auto s = es::with_context<es::MetadataError>(metadata_blob_set(record, "id", branch, kBytes),
                                                   ctx::failed_to_populate_branch_id_metadata);
      !s)
    return s;
  if (auto s = es::with_context<es::MetadataError>(metadata_set_text(record, "name", name),
                                                   ctx::failed_to_populate_branch_name_metadata);
      !s)
    return s;
  if (auto s =
          es::with_context<es::MetadataError>(metadata_set_text(record, "category", category),
                                              ctx::failed_to_populate_branch_category_metadata);
      !s)
    return s;
  if (auto s = es::with_context<es::MetadataError>(metadata_set_text(record, "creator", creator),
                                                   ctx::failed_to_populate_branch_creator_metadata);
      !s)
    return s;
  if (auto s = es::with_context<es::MetadataError>(metadata_set_u64(record, "created", created),
                                                   ctx::failed_to_populate_branch_created_metadata);
      !s)
    return s;
  if (auto s = es::with_context<es::MetadataError>(
          metadata_blob_set(record, "protect", {&protect, 1}, kBool),
          ctx::failed_to_populate_branch_protect_metadata);
      !s)
    return s;
  // A branch without parents gets none of the three ancestry keys; no empty stack is written.
  if (stack.empty()) return {};
  // Each parent takes 48 bytes, the 32-byte revision first and the 16-byte branch id after it.
  // With two parents the buffer is 96 bytes, and the second parent has its revision at offset 48
  // and its branch at 80. Readers depend on this layout.
  std::vector<std::uint8_t> points(stack.size() * 48);
  for (std::size_t i = 0; i < stack.size(); ++i) {
    std::memcpy(points.data() + i * 48, stack[i].point.bytes.data(), 32);
    std::memcpy(points.data() + i * 48 + 32, stack[i].branch.data(), 16);
  }
  // The stack is the full ancestry, so failing to set it is an error. The first parent is then
  // repeated under its own two keys, where a failure is ignored because the stack already holds
  // the same pair.
  if (auto s =
          es::with_context<es::MetadataError>(metadata_blob_set(record, "stack", points, kBytes),
                                              ctx::failed_to_populate_branch_stack_metadata);
      !s)
    return s;
  (void)metadata_blob_set(record, "parent", stack[0].branch, kId);
  (void)metadata_blob_set(record, "branch-point", stack[0].point.bytes, kHash);
  return {};
}

// Fills in only the missing keys and never overwrites one that can be read. The result tells the
// caller whether the record changed and so needs storing again; when all three keys are present it
// is false and the bytes are untouched.
MetadataResult<bool> patch_branch_metadata(MetadataBytes& record, std::string_view category,
                                           std::string_view creator, std::uint64_t created) {
  bool changed = false;
  // A failed read counts as a missing key here and in the two checks below.
  if (!metadata_get_text(record, "category")) {
    if (auto s =
            es::with_context<es::MetadataError>(metadata_set_text(record, "category", category),
                                                ctx::failed_to_patch_category_metadata);
        !s)
      return std::unexpected(std::move(s.error()));
    changed = true;
  }
  if (!metadata_get_text(record, "creator")) {
    if (auto s = es::with_context<es::MetadataError>(metadata_set_text(record, "creator", creator),
                                                     ctx::failed_to_patch_creator_metadata);
        !s)
      return std::unexpected(std::move(s.error()));
    changed = true;
  }
  // The test is for the presence of a value, not for its size, so a stored time of 0 is left
  // alone.
  if (!metadata_get_u64(record, "created")) {
    if (auto s = es::with_context<es::MetadataError>(metadata_set_u64(record, "created", created),
                                                     ctx::failed_to_patch_created_metadata);
        !s)
      return std::unexpected(std::move(s.error()));
    changed = true;
  }
  return changed;
}

}  // namespace vorn::revision
