#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorn/handle_users.hpp"
#include "vorn/storage_handles.hpp"

namespace vorn {

// An open view of one revision's tree, reachable by id while registered. No call of the
// client API opens one; the registry is there for the shutdown path, which closes whatever is
// open. Whatever works on a tree counts itself in its users for the whole time (CountedUse).
struct RevisionTreeHandle : HandleUsers {
  std::shared_ptr<StorageHandle> storage;  // kept alive while the tree exists
};

using RevisionTreeUse = CountedUse<RevisionTreeHandle>;

// Registers a tree under a new id (never 0). Safe for concurrent use, as is all below.
std::uint64_t register_revision_tree(std::shared_ptr<RevisionTreeHandle> tree);
// The tree of an id for one operation, or nothing when the id is unknown or the tree closing.
std::optional<RevisionTreeUse> acquire_revision_tree(std::uint64_t id);
std::size_t revision_tree_count();

// Drains the registry (trees registered later stay), marks every drained tree closing and
// releases each once its users left. True when all were released before `timeout` passed;
// at the deadline the registry's references to the trees still in use are dropped all the
// same (the last user's release then destroys the tree).
bool close_all_revision_trees(std::chrono::milliseconds timeout);

// Installs close_all_revision_trees as the library shutdown's revision-tree step; it runs
// before the storage handles are closed.
void install_revision_tree_shutdown();

}  // namespace vorn
