/*
 * Compares paths in the working folder with two revision states, base and target, and records the
 * differences as dirty marks on the target's nodes. Each path is judged by what is on disk, in the
 * target and in the base, which leads to an add, a modify, a delete or the withdrawal of an
 * earlier add. Folders are scanned, and their entries go back through the same decision. Counters
 * run through the whole pass, and the target is written once at the end if they are not all zero.
 * The outermost function loads the states and stores the new address as the staged anchor.
 */
#include "vorn-revision/file/dirty.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::file::dirty";

// Asks for all the bits, since a flag constant may consist of several. With flags 0x08 and bits
// 0x18 a plain non-zero test would say yes; this says no.
bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

bool forced() {
  auto context = current_execution_context();
  return context && context->globals.force;
}

template <class T>
std::expected<T, StateError> context(std::expected<T, StateError>&& r, const char* message) {
  if (r) return r;
  return std::unexpected(error_with_context<StateError>(std::move(r.error()), message));
}

// Whether the repository's filters exclude the path; an excluded path is reported as a
// "filterExclude" event of the running call.
bool ignored(const Repository& repository, const SharedPath& path, bool is_directory, bool report) {
  // The empty path, the top of the tree, is not subject to the filters, so a scan of the whole
  // tree cannot be excluded as such.
  if (!repository.filters || path.empty()) return false;
  const RepositoryFilters& f = *repository.filters;
  // The number goes into the event: 0 for the ignore filter, 1 for the view. Ignore is asked
  // first, so a path that both exclude is reported as 0.
  int reason = -1;
  if (filter_excludes(f.ignore, path.display(), path.lower(), is_directory)) {
    reason = 0;
  } else if (filter_excludes(f.view, path.display(), path.lower(), is_directory)) {
    reason = 1;
  }
  if (reason < 0) return false;
  if (report) {
    emit_context_event("filterExclude",
                       facilities::json::dump_lossy(nlohmann::json{
                           {"reason", reason}, {"path", std::string(path.display())}}));
  }
  return true;
}

// The node the path leads to in a state, if any. Only a missing node means "not in the
// state": an unreadable block or a broken hierarchy taken for absence would add a second node
// for the path or mark a live one deleted.
std::expected<std::optional<std::uint32_t>, StateError> find_node(const RevisionState& state,
                                                                  const Repository& repository,
                                                                  const SharedPath& path) {
  auto found = resolve_state_path(path.display(), state, repository);
  if (!found) {
    if (found.error().kind() == es::Kind::NodeNotFound) return std::optional<std::uint32_t>();
    return std::unexpected(std::move(found.error()));
  }
  // A successful lookup can still end at no node, and that counts as absence too.
  if (found->node == kNoNode) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(found->node);
}

// A symbolic link counts as existing but not as a directory when `observe` does the looking, so a
// linked folder is handled like a file.
struct Disk {
  bool exists = false;
  bool directory = false;
};

// Only "no such entry" (ENOENT, ENOTDIR) reads as absent; any other failure to look (a refused
// or failing query) is an error, never a delete of what may well still be there.
std::expected<Disk, StateError> observe(const PathObservation& observed,
                                        const std::filesystem::path& absolute) {
  // A caller that has already seen the entry, such as the directory scan, passes what it found and
  // spares a second look at the disk.
  if (observed.kind == PathObservation::Kind::Exists) return Disk{true, observed.is_directory};
  if (observed.kind == PathObservation::Kind::Absent) return Disk{};
  auto metadata = io::io_file_metadata(absolute);
  if (!metadata) {
    if (metadata.error().kind() == io::IoErrorKind::NotFound) return Disk{};
    return std::unexpected(StateError::from_string(fmt::format(
        "Failed to query metadata of {}: {}", absolute.string(), metadata.error().to_string())));
  }
  // A second query about the entry itself, since the first may answer for a link's destination.
  // Without it a link to a folder would be scanned through. If this query fails, the first answer
  // stands.
  auto own = io::io_link_metadata(absolute);
  const bool link = own && own->kind == io::FileKind::Symlink;
  return Disk{true, metadata->is_dir() && !link};
}

std::expected<void, StateError> mark(const RevisionState& target, const Repository& repository,
                                     std::uint32_t id, std::uint16_t flags, const char* message) {
  return context(propagate_dirty_flags(target, repository, id, flags, true), message);
}

// Marks the node and everything below it deleted, parents before their children in chain
// order. An explicit stack: a chain of folders in a state can be far deeper than a thread's
// stack would allow.
std::expected<void, StateError> delete_walk(const Repository& repository,
                                            const RevisionState& target, std::uint32_t id,
                                            const SharedPath& path, bool force,
                                            DirtyCounters& counters) {
  // One open folder of the walk. `next` remembers where to go on in its chain of children once the
  // subtree of the child before it is finished.
  struct Folder {
    std::uint32_t id;
    SharedPath path;
    WalkCheckState walk;
    std::uint32_t next;  // the child to look at next
  };
  std::vector<Folder> stack;
  const bool filtered = !force && repository.filters;
  // Marks one node; a folder not marked before goes on the stack for its children.
  auto enter = [&](std::uint32_t node_id, SharedPath node_path) -> std::expected<void, StateError> {
    auto node = context(load_state_node(target, repository, node_id),
                        "Failed deserializing state node block");
    if (!node) return std::unexpected(std::move(node.error()));
    // A node already marked deleted is neither counted again nor entered, so its subtree is taken
    // as done.
    if (all_bits(node->flags, node_flags::DirtyDelete)) return {};
    counters.deleted.fetch_add(1);
    if (auto ok = mark(target, repository, node_id, node_flags::DirtyDelete,
                       "Failed to mark node as dirty delete");
        !ok)
      return ok;
    // Files and links have no children to walk, so the mark is all they need.
    if (node->flags & (node_flags::File | node_flags::Link)) return {};
    stack.push_back(
        Folder{node_id, std::move(node_path), WalkCheckState::for_parent(node_id), node->child});
    return {};
  };
  if (auto ok = enter(id, path); !ok) return ok;
  while (!stack.empty()) {
    Folder& folder = stack.back();
    const std::uint32_t child = folder.next;
    if (ends_chain(child)) {
      stack.pop_back();
      continue;
    }
    auto record = context(load_state_node(target, repository, child),
                          "Failed deserializing state node block");
    if (!record) return std::unexpected(std::move(record.error()));
    // Checked before the child is marked, so a child that does not fit its folder's chain stops
    // the walk with an error. Following a damaged chain unchecked could mark nodes that belong
    // elsewhere or go on without end.
    if (auto ok = check_walk_step(record->parent, child, folder.id, folder.walk); !ok) {
      return std::unexpected(error_with_context<StateError>(
          std::move(ok.error()), "Invalid node hierarchy in dirty delete walk"));
    }
    auto name = context(resolve_node_name(target, repository, child), "Failed to get child name");
    if (!name) return std::unexpected(std::move(name.error()));
    // Paths serve the filters alone: without them a deep chain builds none (each a copy of its
    // parent's, they would cost the square of the depth).
    SharedPath child_path = filtered ? folder.path.join(*name) : SharedPath();
    folder.next = record->sibling;  // `folder` is not used past here: entering may grow the stack
    const bool is_directory = !(record->flags & (node_flags::File | node_flags::Link));
    // An excluded child is passed over with its whole subtree and without an event. The folder
    // above it has already been marked by then.
    if (!filtered || !ignored(repository, child_path, is_directory, false)) {
      if (auto ok = enter(child, std::move(child_path)); !ok) return ok;
    }
  }
  return {};
}

// Takes a dirty add back: the node leaves its parent's chain and its slot is freed; the parent
// loses its mark when no other child is dirty.
std::expected<void, StateError> discard_reverted_add(const Repository& repository,
                                                     const RevisionState& target, std::uint32_t id,
                                                     DirtyCounters& counters) {
  auto node = context(load_state_node(target, repository, id), "Failed to get staged node");
  if (!node) return std::unexpected(std::move(node.error()));
  // A node that lacks the full add mark is left alone, and nothing is counted for it.
  if (!all_bits(node->flags, node_flags::DirtyAdd)) return {};
  auto block = context(ensure_state_block_loaded(target, repository, node_block_index(id)),
                       "Failed to get block");
  if (!block) return std::unexpected(std::move(block.error()));
  (*block)->write()->image->nodes[node_slot(id)].flags &= 0x8007;
  mark_block_modified(target, *block, node_block_index(id));
  state_mark_modified(target);

  // Both are needed after or while the slot is given up: the sibling closes the gap in the chain,
  // and the parent is checked for other dirty children.
  const std::uint32_t parent = node->parent;
  const std::uint32_t sibling = node->sibling;
  // Finds the link that names `id` and points it past the node. In a chain 5, 8, 9, discarding 8
  // finds node 5 and sets its sibling to 9, while discarding 5 sets the parent's child to 8.
  auto unlink = [&]() -> std::expected<void, StateError> {
    auto p = load_state_node(target, repository, parent);
    if (!p) return std::unexpected(std::move(p.error()));
    std::uint32_t at = parent;  // the node whose link field names `id`
    bool child_field = true;
    if (p->child != id) {
      std::uint32_t current = p->child;
      // A damaged chain cannot hold more nodes than the state has slots.
      const std::uint64_t limit = state_node_block_count(target) * kNodesPerBlock + 1;
      std::uint64_t steps = 0;
      for (;;) {
        if (ends_chain(current) || ++steps > limit) {
          return std::unexpected(StateError::from_string(fmt::format(
              "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) "
              "not in parent.child chain (observed: {})",
              id, parent, sibling, node->flags, describe_node_chain(target, repository, parent))));
        }
        auto r = load_state_node(target, repository, current);
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->sibling == id) break;
        current = r->sibling;
      }
      at = current;
      child_field = false;
    }
    auto at_block = ensure_state_block_loaded(target, repository, node_block_index(at));
    if (!at_block) return std::unexpected(std::move(at_block.error()));
    {
      // Each write guard has a scope of its own. `at` and `id` may lie in the same block, and the
      // second guard must not be asked for while the first is still held.
      auto g = (*at_block)->write();
      StateNode& n = g->image->nodes[node_slot(at)];
      (child_field ? n.child : n.sibling) = sibling;
    }
    mark_block_modified(target, *at_block, node_block_index(at));
    {
      // The slot is freed after the link has been moved, so the chain does not lead through a free
      // slot.
      auto g = (*block)->write();
      free_node_slot(*g, node_block_index(id), node_slot(id));
    }
    mark_block_modified(target, *block, node_block_index(id));
    return {};
  };
  if (auto ok = unlink(); !ok) {
    return std::unexpected(error_with_context<StateError>(
        std::move(ok.error()), "Failed to discard reverted dirty add node"));
  }
  if (parent != kNoNode) {
    // Runs after the unlinking, so the discarded node is no longer among the children looked at.
    auto still =
        context(has_dirty_children(target, repository, parent), "Failed to check dirty children");
    if (!still) return std::unexpected(std::move(still.error()));
    if (!*still) {
      auto parent_block =
          context(ensure_state_block_loaded(target, repository, node_block_index(parent)),
                  "Failed to get parent block");
      if (!parent_block) return std::unexpected(std::move(parent_block.error()));
      {
        auto g = (*parent_block)->write();
        std::uint16_t& f = g->image->nodes[node_slot(parent)].flags;
        // With Staged set only bit 3 is cleared; otherwise bits 3 to 9 go. Flags of 0x0018 without
        // Staged become 0, while the first mask applied to the same bits would leave 0x0010.
        f = (f & node_flags::Staged) ? (f & 0xFFF7) : (f & 0xFC07);
      }
      mark_block_modified(target, *parent_block, node_block_index(parent));
    }
  }
  // The withdrawal counts as a deletion. Without this a pass that only takes adds back would total
  // zero, and the changed target would not be written.
  counters.deleted.fetch_add(1);
  return {};
}

std::expected<void, StateError> add_node(const Repository& repository, const RevisionState& target,
                                         const SharedPath& path, bool directory,
                                         DirtyCounters& counters) {
  // Splits at the last slash: "a/b/c.txt" gives the folder "a/b" and the name "c.txt". A path
  // without a slash hangs directly under node 0. Folders created on the way are not counted as
  // added.
  const std::string_view text = path.display();
  const auto slash = text.rfind('/');
  std::uint32_t parent = 0;
  if (slash != std::string_view::npos) {
    auto made = create_dirty_parent_directories(repository, target, text.substr(0, slash));
    if (!made) return std::unexpected(std::move(made.error()));
    parent = *made;
  }
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  StateNode n;
  // What is not a directory gets the File flag, and that includes a symbolic link.
  n.flags = directory ? 0 : node_flags::File;
  // The hash is taken from the lower-case name, so later lookups ignore case, while the node is
  // stored under the name as written.
  n.name_hash = name_hash_lowercase(name);
  auto id = context(add_child_node(target, repository, parent, name, n),
                    directory ? "Failed to add dirty directory node" : "Failed to add dirty node");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto ok = mark(target, repository, *id, node_flags::DirtyAdd,
                     directory ? "Failed to mark dirty add directory and propagate to parents"
                               : "Failed to mark dirty add and propagate to parents");
      !ok)
    return ok;
  counters.added.fetch_add(1);
  return {};
}

// Each entry of the folder on disk, then each child node the disk no longer holds.
std::expected<void, StateError> scan_directory(const Repository& repository,
                                               const RevisionState& base,
                                               const RevisionState& target, const SharedPath& path,
                                               const std::filesystem::path& absolute,
                                               DirtyCounters& counters) {
  const bool force = forced();
  // Kept in lower case to match the lookup by hash: a file "Readme.md" on disk accounts for a node
  // named "README.md", which would otherwise be marked deleted below.
  std::set<std::string> seen;  // lower-case names found on disk
  // A listing that fails part-way must not leave the unlisted entries to be marked deleted.
  auto listing_error = [&](const io::IoError& error) {
    return std::unexpected(StateError::from_string(
        fmt::format("Failed to read directory {}: {}", absolute.string(), error.to_string())));
  };
  auto entry_error = [](const io::IoError& error) {
    return std::unexpected(
        StateError::from_string("Failed to read directory entry: " + error.to_string()));
  };
  auto listing = io::io_read_dir(absolute);
  if (!listing) {
    // A folder that has vanished since it was looked at is treated as empty, so its children in
    // the target are then handled as absent. Other failures stop the scan.
    if (listing.error().kind() != io::IoErrorKind::NotFound) return listing_error(listing.error());
  } else {
    while (auto item = listing->next()) {
      if (!*item) return entry_error((*item).error());
      const io::IoDirEntry& entry = **item;
      // An entry whose own metadata cannot be read is there, of an unknown kind: taking it for
      // a file would mark a folder's subtree deleted.
      if (entry.error) return entry_error(*entry.error);
      const bool directory = entry.kind == io::FileKind::Directory;
      const SharedPath child = path.join(entry.name);
      // These two names are skipped at the top of the tree even in a forced run. A deeper entry of
      // the same name is scanned like any other.
      if (path.empty() && (entry.name == ".vorn" || entry.name == ".hvc")) continue;
      if (!force && ignored(repository, child, directory, true)) continue;
      seen.emplace(child.lower());
      // The kind comes from the listing, so the entry is not queried again. A link is not of kind
      // Directory and is therefore not followed.
      PathObservation observed{PathObservation::Kind::Exists, directory};
      // The call leads back here for a subfolder, so the recursion goes as deep as the folders on
      // disk.
      if (auto ok = mark_dirty_path(observed, repository, base, target, child, counters); !ok)
        return ok;
    }
  }
  // Looked up after the entries have been handled, because they may have changed the target.
  // Children just added are in `seen` and pass through untouched. A folder the target does not
  // hold has nothing that could be missing.
  auto folder = find_node(target, repository, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return {};
  auto children =
      context(list_child_nodes(target, repository, **folder), "Failed to get directory children");
  if (!children) return std::unexpected(std::move(children.error()));
  // The ids were collected before this loop starts. Handling an absent child may unlink it, which
  // would break a walk that followed the sibling links at the same time.
  for (std::uint32_t id : *children) {
    auto name = context(resolve_node_name(target, repository, id), "Failed to get child name");
    if (!name) return std::unexpected(std::move(name.error()));
    const SharedPath child = path.join(*name);
    if (seen.contains(std::string(child.lower()))) continue;
    // The listing did not show this name, so it is passed on as absent without another look at the
    // disk.
    PathObservation absent{PathObservation::Kind::Absent, false};
    if (auto ok = mark_dirty_path(absent, repository, base, target, child, counters); !ok)
      return ok;
  }
  return {};
}

}  // namespace

// Walks the path down from node 0, reusing folders that exist and creating those that do not, and
// returns the last one. An empty path returns 0. A failure part-way leaves the folders created so
// far in the target.
std::expected<std::uint32_t, StateError> create_dirty_parent_directories(
    const Repository& repository, const RevisionState& target, std::string_view parent) {
  std::uint32_t current = 0;
  std::size_t at = 0;
  while (at <= parent.size()) {
    const auto slash = parent.find('/', at);
    const std::string_view component =
        parent.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Moves past the slash, or past the end to stop the loop. For "a/b" the position goes from 0
    // to 2 and then to 4, which is beyond the length of 3.
    at = slash == std::string_view::npos ? parent.size() + 1 : slash + 1;
    // Doubled or outer slashes give empty components, so "a//b" leads to the same folder as "a/b".
    if (component.empty()) continue;
    auto found = find_child_node(target, repository, current, name_hash_lowercase(component));
    if (found) {
      current = *found;
      continue;
    }
    // Only a folder without the child gets a new one; a chain that cannot be read would
    // otherwise end with two nodes of one name.
    if (found.error().kind() != es::Kind::NodeNotFound) {
      return std::unexpected(error_with_context<StateError>(
          std::move(found.error()), "Failed to create parent directory for dirty add"));
    }
    StateNode n;
    n.name_hash = name_hash_lowercase(component);
    auto id = context(add_child_node(target, repository, current, component, n),
                      "Failed to create parent directory for dirty add");
    if (!id) return std::unexpected(std::move(id.error()));
    // These folders get the Dirty mark and not DirtyAdd, the one `add_node` puts on the path that
    // was asked for.
    if (auto ok = mark(target, repository, *id, node_flags::Dirty,
                       "Failed to mark created parent directory dirty");
        !ok)
      return std::unexpected(std::move(ok.error()));
    current = *id;
  }
  return current;
}

// Settles one path in a fixed order. An earlier add in the target is dealt with first, then a
// folder on disk, then a path the base does not know, and last a path the base has. Later branches
// rely on the earlier ones having returned.
std::expected<void, StateError> mark_dirty_path(const PathObservation& observed,
                                                const Repository& repository,
                                                const RevisionState& base,
                                                const RevisionState& target, const SharedPath& path,
                                                DirtyCounters& counters) {
  if (repository.worktree.empty())
    return std::unexpected(StateError::from_message("repository context has no working-tree path"));
  // A relative path is joined to the working folder; for the empty path this is the working folder
  // itself.
  const std::filesystem::path absolute = repository.worktree / std::string(path.display());
  auto looked = observe(observed, absolute);
  if (!looked) return std::unexpected(std::move(looked.error()));
  const Disk disk = *looked;

  auto target_node = find_node(target, repository, path);
  if (!target_node) return std::unexpected(std::move(target_node.error()));
  const std::optional<std::uint32_t> in_target = *target_node;
  bool dirty_add = false;
  if (in_target) {
    auto node = load_state_node(target, repository, *in_target);
    if (!node) return std::unexpected(std::move(node.error()));
    dirty_add = all_bits(node->flags, node_flags::DirtyAdd);
  }
  // An add made by an earlier pass needs no second mark while the file is there, and is taken back
  // once it is gone. A folder is scanned again, since its contents may have changed.
  if (dirty_add) {
    if (disk.directory) return scan_directory(repository, base, target, path, absolute, counters);
    if (disk.exists) return {};
    return discard_reverted_add(repository, target, *in_target, counters);
  }
  auto base_node = find_node(base, repository, path);
  if (!base_node) return std::unexpected(std::move(base_node.error()));
  const std::optional<std::uint32_t> in_base = *base_node;
  // A folder known to neither state is added before its entries, which then find it as their
  // parent. A folder that either state knows gets no mark of its own here; the scan decides about
  // its contents.
  if (disk.directory) {
    if (!in_target && !in_base) {
      if (auto ok = add_node(repository, target, path, true, counters); !ok) return ok;
    }
    return scan_directory(repository, base, target, path, absolute, counters);
  }
  // The base lacks the path, so a file on disk is new. If the target already has a node for it,
  // nothing is added, which avoids a second node of the same name.
  if (!in_base) {
    if (disk.exists) {
      if (in_target) return {};
      return add_node(repository, target, path, false, counters);
    }
    if (in_target) return discard_reverted_add(repository, target, *in_target, counters);
    return {};
  }
  // The base has the path: the target's node when it has one, else the base's id.
  const std::uint32_t id = in_target ? *in_target : *in_base;
  // Presence alone decides: the file's content is not read, so a file that is there is marked
  // modified even if it equals the base.
  if (disk.exists) {
    if (auto ok =
            mark(target, repository, id, node_flags::DirtyModify, "Failed to mark node as dirty");
        !ok)
      return ok;
    counters.modified.fetch_add(1);
    return {};
  }
  // Gone from disk but known to the base: the node and what lies below it are marked deleted.
  return delete_walk(repository, target, id, path, forced(), counters);
}

std::expected<es::Hash, StateError> apply_dirty_paths(const std::vector<SharedPath>& paths,
                                                      const Repository& repository,
                                                      const RevisionState& base,
                                                      const RevisionState& target) {
  // Read before the first mark, because base and target may be the same object.
  const es::Hash base_address = state_address(base);
  DirtyCounters counters;
  const bool force = forced();
  for (const SharedPath& path : paths) {
    // What the path is on disk is not known yet, so the filters are asked as if it were a
    // directory. A forced run skips the question.
    if (!force && ignored(repository, path, true, true)) continue;
    PathObservation unknown;
    if (auto ok = mark_dirty_path(unknown, repository, base, target, path, counters); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  const std::uint64_t modified = counters.modified, added = counters.added,
                      deleted = counters.deleted;
  const std::uint64_t total = modified + added + deleted;
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kTarget,
                   fmt::format("Dirtied {} paths: {} modified, {} added, {} deleted", total,
                               modified, added, deleted));
  }
  // Nothing was marked, so nothing is written and the caller gets the address the target already
  // has.
  if (total == 0) return state_address(target);
  {
    // Equal addresses mean that the target is still the base revision and not a staged one. Only
    // then are the other parent and the metadata hash reset; a target staged earlier keeps its
    // own.
    const bool own_base = state_address(target) == base_address;
    auto data = target.data.write();
    // The target becomes an unnumbered child of the base, whichever branch below applies.
    data->set_revision_number(0);
    data->set_parent_signature(base_address);
    if (own_base) {
      data->set_other_parent(es::Hash{});
      data->set_hash_at(StateData::kMetadataAt, es::Hash{});
    }
  }
  state_mark_modified(target);
  // Comes after the early return, so a pass that finds no change succeeds without write access.
  // When this check fails, the marks are already in the target in memory.
  if (!repository.write_token)
    return std::unexpected(StateError::from_message("dirty requires write access"));
  return context(write_revision_state(target, repository),
                 "Failed to serialize staged revision state");
}

std::expected<es::Hash, StateError> reapply_dirty_paths(const Repository& repository,
                                                        const std::vector<SharedPath>& paths) {
  auto states = es::with_context<StateError>(load_anchored_states(repository),
                                             "Failed to deserialize revision state");
  if (!states) return std::unexpected(std::move(states.error()));
  const SharedState& base = states->current;
  // Without a staged state the current one serves as both base and target.
  const SharedState& target = states->staged ? states->staged : states->current;
  // Both addresses are taken before the pass, which may change the states, and are what its result
  // is compared with.
  const es::Hash base_address = state_address(*base);
  const es::Hash target_address = state_address(*target);
  auto applied = apply_dirty_paths(paths, repository, *base, *target);
  if (!applied) return applied;
  // The same address as before means there is no new state to point to, so the anchor is left as
  // it is.
  if (*applied == base_address || *applied == target_address) return applied;
  // The state itself has been written by now, so the anchor is not made to name a state that
  // failed to be written.
  if (auto stored = es::with_context<StateError>(store_staged_anchor(repository, *applied),
                                                 "Failed to serialize staged anchor");
      !stored)
    return std::unexpected(std::move(stored.error()));
  return applied;
}

}  // namespace vorn::revision
