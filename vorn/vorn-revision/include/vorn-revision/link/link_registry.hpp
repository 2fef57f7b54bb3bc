#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The fields of one 76-byte link record: 0 link id, 16 branch, 32 pinned signature, 64 the
// node it is mounted at, 68 flags, 72 spare.
struct LinkRecordFields {
  std::array<std::uint8_t, 16> link_id{};
  std::array<std::uint8_t, 16> branch{};
  error_set::Hash signature;
  std::uint32_t local_node = 0;
  std::uint32_t flags = 0;
  std::uint32_t spare = 0;

  static LinkRecordFields of(const LinkRecord& record);
  LinkRecord record() const;
};

// The state's stored link list (nothing read for an all-zero hash; read failures under
// "Failed to read state data"). Not kept in the state.
std::expected<std::vector<LinkRecord>, error_set::StateError> read_link_list(
    const RevisionState& state, const Repository& repository);

// Installs the stored link list in the state when none is loaded (read without a lock; when
// two load at once, the first installed list stays). Read failures as read_link_list's.
std::expected<void, error_set::StateError> load_link_list_cache(const RevisionState& state,
                                                                const Repository& repository);

// Registers a link mounted at `local_node`, installing the stored list in the state first.
// Already registered (same id, node and signature): nothing changes. The same id pinned to
// another signature anywhere: "Link divergence", nothing appended. The state's root record is
// not marked; the writer stores the list when its hash changed.
std::expected<void, error_set::StateError> add_link_entry(const RevisionState& state,
                                                          const Repository& repository,
                                                          const LinkRecordFields& entry);

// The changes found below `link_root` of a linked tree, with their paths (and from-paths)
// moved below `mount` where the linked repository is mounted.
std::shared_ptr<std::vector<NodeChange>> remap_change_paths(const SharedPath& mount,
                                                            const SharedPath& link_root,
                                                            std::vector<NodeChange> changes);

}  // namespace vorn::revision
