/*
 * Retires registered instances whose folder no longer exists. For each one it first reads the
 * anchors and the branch name, then zeroes the registration and the anchor entries, and finally
 * emits an event built from the values read before. The stores are flushed once at the end, if
 * something was pruned.
 */
#include "vorn-revision/instance_prune.hpp"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-storage/mutable_store.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

// Only a folder that is really gone makes its instance stale: a path that cannot be looked
// at for another reason (permissions, a failing disk) may still hold a working copy.
bool folder_gone(const std::string& path) {
  // A registration without a path gives nothing to look up, so it does not count as gone.
  if (path.empty()) return false;
  auto metadata = io::io_file_metadata(path);
  return !metadata && metadata.error().kind() == io::IoErrorKind::NotFound;
}

// Flattens errors and unset entries to zero. The values just fill the event, so an unreadable
// anchor does not keep a stale instance from being pruned.
es::Hash entry_or_zero(const Repository& repository, std::string_view name, const InstanceId& id) {
  auto entry = load_instance_entry(repository, name, id);
  return entry && *entry ? **entry : es::Hash{};
}

}  // namespace

RepositoryResult<std::uint64_t> prune_stale_instances(const Repository& repository) {
  auto instances = list_instances(repository);
  if (!instances) return std::unexpected(std::move(instances.error()));
  std::uint64_t pruned = 0;
  for (const InstanceRegistration& entry : *instances) {
    if (!folder_gone(entry.path)) continue;
    // Must be read before the stores below, which overwrite these same entries with zero.
    const es::Hash branch_value = entry_or_zero(repository, "anchor-current-branch", entry.id);
    RepositoryId branch{};
    std::memcpy(branch.data(), branch_value.bytes.data(), branch.size());
    std::string branch_name;
    // The name is optional detail: with a zero branch or unreadable metadata it stays empty and
    // pruning goes on.
    if (branch != RepositoryId{}) {
      if (auto metadata = get_branch_metadata(repository, branch)) {
        if (auto name = metadata_get_text(*metadata, "name")) branch_name = std::string(*name);
      }
    }
    const es::Hash revision = entry_or_zero(repository, "anchor-current", entry.id);
    // Checked inside the loop, so a read-only context with no stale instance still gets 0 back
    // instead of WriteRequired.
    if (!repository.write_token || !repository.mutable_store) {
      return std::unexpected(es::RepositoryError::make(es::kinds::WriteRequired{}));
    }
    const auto instance_type = static_cast<std::uint32_t>(storage::MutableKeyType::instance);
    const auto untyped = static_cast<std::uint32_t>(storage::MutableKeyType::untyped);
    (void)repository.mutable_store->store(repository.partition(), instance_key(entry.id),
                                          es::Hash{}, instance_type);
    // Zero reads back as "not set" in load_instance_entry. The names must match those written in
    // the anchor setters, or an entry would outlive its instance.
    for (const char* name : {"anchor-current", "anchor-current-branch", "anchor-staged"}) {
      (void)repository.mutable_store->store(
          repository.partition(), metadata_address_for_id(name, entry.id), es::Hash{}, untyped);
    }
    // The instance id travels as its 16 bytes in a record, not as hex; `stale` as 1.
    nlohmann::ordered_json event{{"instanceId", {{"data", entry.id.bytes}}},
                                 {"path", entry.path},
                                 {"branchName", branch_name},
                                 {"branch", hex_encode(branch)},
                                 {"revision", hex_encode(revision.bytes)},
                                 {"stale", 1}};
    emit_context_event("repositoryInstance", facilities::json::dump_lossy(event));
    ++pruned;
  }
  if (pruned > 0) (void)flush_stores(repository);
  return pruned;
}

}  // namespace vorn::revision
