#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// The mutable-store key of an instance's own entry `name` ("anchor-staged", "anchor-current",
// "anchor-current-branch", "instance-metadata", ...): BLAKE3 over "hvc", the name and the id's
// text form.
error_set::Hash metadata_address_for_id(std::string_view name, const InstanceId& id);

// The instance's own 32-byte entry `name` ("anchor-current", ...) under `instance`: nothing
// when absent or all zero, the store's error otherwise.
RepositoryResult<std::optional<error_set::Hash>> load_instance_entry(const Repository& repository,
                                                                     std::string_view name,
                                                                     const InstanceId& instance);

// The anchor files older clients kept in the repository folder ("current", "staged"): bytes
// 0..32 the revision (or staged state), 32..48 the branch id, the rest ignored. A shorter
// file is an unexpected end ("anchor file ended before the anchor length").
struct LegacyAnchor {
  error_set::Hash revision;
  RepositoryId branch{};
};
io::IoResult<LegacyAnchor> read_legacy_anchor_file(const std::filesystem::path& path);

// The instance's staged state address: the mutable-store entry, else the older "staged" file;
// nothing when neither names a state (absent or zero entry, no usable file). A store read
// failure other than an absent entry is returned: no caller may take an unreadable anchor for
// "nothing staged".
RepositoryResult<std::optional<error_set::Hash>> load_staged_anchor(const Repository& repository);

// The anchor writers. Each needs the repository's write token ("Operation requires write
// access" otherwise); failures under "failed to store current anchor branch", "failed to
// store current anchor" and "failed to store staged anchor".
RepositoryResult<void> store_current_branch_anchor(const Repository& repository,
                                                   const RepositoryId& branch);
RepositoryResult<void> store_current_anchor(const Repository& repository,
                                            const error_set::Hash& revision);
RepositoryResult<void> store_staged_anchor(const Repository& repository,
                                           const error_set::Hash& staged);
// The staged anchor set to 32 zero bytes (nothing staged).
RepositoryResult<void> clear_staged_anchor(const Repository& repository);

// Where the instance stands: its current revision (all zero when only the branch is known)
// and its branch. From the mutable store, else the legacy "current" file ("anchor branch is
// missing" when neither has a branch).
struct CurrentAnchor {
  error_set::Hash revision;
  RepositoryId branch{};
};
RepositoryResult<CurrentAnchor> load_current_anchor(const Repository& repository);

// The instance's current state, the branch its anchor names and the staged state when there
// is one distinct from the current (null otherwise). Anchor and state read failures are
// returned ("Failed to deserialize anchor" when the current anchor cannot be had).
struct AnchoredStates {
  SharedState current;
  RepositoryId branch{};
  SharedState staged;
};
RepositoryResult<AnchoredStates> load_anchored_states(const Repository& repository);

// One registration as read back; a damaged record gives a zero id, an empty path or a zero
// time rather than an error. Only the record read can fail ("failed to deserialize instance
// metadata").
struct InstanceInfo {
  std::string path;
  InstanceId instance_id;
  std::uint64_t created = 0;
};
RepositoryResult<InstanceInfo> read_instance_info(const Repository& repository,
                                                  const error_set::Hash& metadata);

// The event sent when other working copies of the repository are on a branch.
inline constexpr std::string_view kBranchMultipleInstanceEvent = "branchMultipleInstance";

// Sends "branchMultipleInstance" with the other registered instances whose working copy still
// exists and whose current-branch anchor names `branch`; nothing when there are none. Never
// fails: it is a warning only.
void report_other_instances_on_branch(const Repository& repository, const RepositoryId& branch);

}  // namespace vorn::revision
