#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What the link resets need of the realization code: bringing a link's folder on disk to a
// registry record's target, through the linked repository's handle. Registered by that code;
// absent, a reset that must sync a folder fails rather than leave it at the staged target.
struct LinkResetServices {
  std::function<std::expected<void, error_set::StateError>(
      const std::shared_ptr<const Repository>& linked, const LinkRecordFields& record,
      const std::filesystem::path& folder)>
      sync_link_target;
};
void set_link_reset_services(LinkResetServices services);

// Undo of a link's staging, both in the staged state's link registry and on disk. Each takes
// the repository, the staged and current states, the link node's id in the staged state and
// the node's repository path.
//
// A link that staging added: its record goes, its folder is removed as a tree (never through a
// link, inside the working tree only). A committed entry in its place gets an empty folder and
// its staged marks cleared; else the parent folders left empty are removed up to the root.
std::expected<void, error_set::StateError> reset_staged_add_link(
    const std::shared_ptr<const Repository>& repository, const SharedState& staged,
    const SharedState& current, std::uint32_t link_node, const SharedPath& path);
// A link whose pin staging changed: its folder is synced back to the committed record and the
// staged record gets the committed branch and target.
std::expected<void, error_set::StateError> reset_staged_update_link(
    const std::shared_ptr<const Repository>& repository, const SharedState& staged,
    const SharedState& current, std::uint32_t link_node, const SharedPath& path);
// A link that staging removed: its committed record returns, its folder is made and synced.
std::expected<void, error_set::StateError> reset_staged_remove_link(
    const std::shared_ptr<const Repository>& repository, const SharedState& staged,
    const SharedState& current, std::uint32_t link_node, const SharedPath& path);

// Puts a record back: appended unless one with its link id and local node is there.
std::expected<void, error_set::StateError> restore_link_registry_entry(
    const RevisionState& state, const Repository& repository, const LinkRecordFields& record);
// Writes `from`'s branch and pinned target into the record with its link id and local node;
// none: LinkNotFound.
std::expected<void, error_set::StateError> update_link_registry_entry(const RevisionState& state,
                                                                      const Repository& repository,
                                                                      const LinkRecordFields& from);

// Success for a successful I/O result; else `prepared` with the I/O error as its source, after
// the level-5 line "{prepared}: {io error} | {diagnostic}" unless the call suppresses it.
std::expected<void, error_set::StateError> attach_io_error(const io::IoResult<void>& result,
                                                           error_set::StateError prepared);

}  // namespace vorn::revision
