#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/util/path/shared_path.hpp"
#include "vorn-storage/remote_storage.hpp"

namespace vorn::revision {

// One linked state to write below a link's folder.
struct LinkTreeRequest {
  std::filesystem::path folder;  // absolute
  SharedPath path;               // the folder's repository path
  SharedRepository linked;
  SharedState state;
  std::shared_ptr<FilesystemOperation> operation;  // the linked repository's own operation
  std::shared_ptr<const storage::EndpointSession> session;
  std::uint32_t first_child = 0;  // the node of `state` whose children go below the folder
};

// Writes a linked state into a folder (the clone's tree writer). Registered by that code;
// until then a link sync fails "Link tree writing is not available".
using LinkTreeWriter =
    std::function<std::expected<void, error_set::RealizeError>(const LinkTreeRequest& request)>;
void set_link_tree_writer(LinkTreeWriter writer);

// Fills an added link's folder from its linked repository: the linked handle (its own for
// every sync), its remote connection and storage session under the call's correlation text
// ("Failed to connect to link remote"), the pinned state ("Failed to deserialize state
// <64 hex digits>"), the folder's path, the linked repository's operation from the
// realization's provider ("Failed starting operation in linked repository"), then the tree
// writer ("Failed to sync link"; what it wrote stays). The linked operation stays with the
// provider, which finishes it with its own.
RealizeResult realize_added_link(const RealizeContext& context, const StateNode& node,
                                 const NodeChange& change);

// The realization's own link sync and staging: realize_added_link for an added link and
// stage_realized_change for every change (merge bits as the context's mark_merged says). For
// set_default_realize_staging, or a RealizeContext's `staging`.
std::shared_ptr<RealizeStaging> realized_change_staging();

}  // namespace vorn::revision
