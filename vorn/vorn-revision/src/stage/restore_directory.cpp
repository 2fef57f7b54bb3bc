#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/fs/filesystem_diff.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/util/task_bound.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using stage_detail::names_node;
namespace rt = facilities::runtime;

namespace {

std::mutex& diff_lock() {
  static std::mutex lock;
  return lock;
}
FilesystemStateDiff& diff_slot() {
  static FilesystemStateDiff diff;
  return diff;
}

// Restages one changed entry under its parent; an entry gone from disk is staged as gone.
std::expected<void, StateError> stage_restored_path(fs::path disk, std::string name,
                                                    std::uint32_t parent, OpenedState owner,
                                                    SharedPath path,
                                                    std::shared_ptr<StageSharedContext> shared,
                                                    StageOptions options) {
  if (!io::io_link_metadata(disk)) {
    auto walked = stage_path_walk(owner.repository->worktree, PathPair::with_capacity(256),
                                  owner.repository, owner.state, path,
                                  StageScope{shared, nullptr, nullptr, options}, nullptr, 0);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return {};
  }
  auto staged = stage_entry_task(std::move(disk), std::move(name), owner.repository, owner.state,
                                 std::move(path), std::move(shared), std::move(options), parent);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return {};
}

// Entries on disk only would be deleted once the diff is inverted. That is right for a file
// the target's parent revision tracks (the target dropped it), but an entry no revision ever
// held is the user's untracked work: it stays on disk and is not staged.
std::expected<void, StateError> drop_untracked_entries(std::vector<NodeChange>& changes,
                                                       const OpenedState& target) {
  std::set<std::string> replaced;  // paths whose kind changed: a Delete and an Add
  for (const NodeChange& change : changes) {
    if (change.action == ChangeAction::Delete) replaced.emplace(change.path.display());
  }
  SharedState parent;
  if (const es::Hash hash = state_data_copy(*target.state).parent(); hash != es::Hash{}) {
    auto read = es::with_context<StateError>(
        read_state_data(state_content_address(hash), *target.repository),
        "Failed to read the parent revision of the target state");
    if (!read) return std::unexpected(std::move(read.error()));
    parent = *read;
  }
  std::erase_if(changes, [&](const NodeChange& change) {
    if (change.action != ChangeAction::Add || names_node(change.to.node)) return false;
    if (replaced.contains(std::string(change.path.display()))) return false;
    return !parent ||
           !resolve_state_path(change.path.display(), *parent, *target.repository).has_value();
  });
  return {};
}

}  // namespace

void set_filesystem_state_diff(FilesystemStateDiff diff) {
  std::lock_guard lock(diff_lock());
  diff_slot() = std::move(diff);
}

void invert_change(NodeChange& change) {
  switch (change.action) {
    case ChangeAction::Add:
    case ChangeAction::Copy:
      change.action = ChangeAction::Delete;
      break;
    case ChangeAction::Delete: {
      const bool deprecated_link = (change.flags & nf::Link) &&
                                   (change.flags & nf::ExternalNameDeprecated) &&
                                   (change.to.flags & nf::StagedDelete) == nf::StagedDelete;
      if (!deprecated_link) change.action = ChangeAction::Add;
      break;
    }
    case ChangeAction::Move:
      if (change.from_path) std::swap(change.path, *change.from_path);
      break;
    case ChangeAction::Keep:
    case ChangeAction::Graft:
      break;
  }
  std::swap(change.from, change.to);
  change.flags &= nf::File;
}

void invert_change_list(std::vector<NodeChange>& changes) {
  std::reverse(changes.begin(), changes.end());
  for (NodeChange& change : changes) invert_change(change);
}

std::expected<void, StateError> restore_directory_to_selected_state(RestoreDirectoryArgs args) {
  using stage_detail::info;
  auto selected_read =
      es::with_context<StateError>(load_state_node(*args.selected, *args.repository, args.node),
                                   "Failed deserializing state node block");
  if (!selected_read) return std::unexpected(std::move(selected_read.error()));
  const StateNode selected_node = *selected_read;

  ResolvedNode location;
  location.node = 0;
  if (auto resolved = resolve_state_path(args.path.display(), *args.staged, *args.repository))
    location = *resolved;
  LinkTarget target_of{location.node, location.repository_id, location.state};
  if (location.repository_id == RepositoryId{})
    target_of.repository = args.repository->repository_id;
  if (target_of.state_address == es::Hash{}) target_of.state_address = state_address(*args.staged);
  auto target =
      es::with_context<StateError>(open_link_state(args.repository, args.staged, target_of),
                                   "Failed to resolve node path in state");
  if (!target) return std::unexpected(std::move(target.error()));
  std::optional<StateNode> target_node;
  if (names_node(location.node)) {
    auto loaded = es::with_context<StateError>(
        load_state_node(*target->state, *target->repository, location.node),
        "Failed to resolve node path in state");
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    target_node = *loaded;
  }

  FilesystemStateDiff diff;
  {
    std::lock_guard lock(diff_lock());
    diff = diff_slot();
  }
  if (!diff) {
    diff = [](const FilesystemDiffRequest& r) {
      const NodeChangeState base{r.repository, r.selected, node_address(r.selected_node),
                                 r.selected_id, r.selected_node.flags};
      const NodeChangeState in_target{
          r.target_repository, r.target,
          r.target_node ? node_address(*r.target_node) : es::Address{}, r.target_id,
          static_cast<std::uint16_t>(r.target_node ? r.target_node->flags : 0)};
      return diff_filesystem_state(r.path, r.repository, base, in_target,
                                   diff_filter::Ignore | diff_filter::View);
    };
  }
  auto changes = diff(FilesystemDiffRequest{
      args.path, args.repository, args.selected, selected_node, args.node, target->repository,
      target->state, target_node, target_node ? location.node : kNoNode});
  if (!changes)
    return std::unexpected(
        StateError::with_context(std::move(changes.error()),
                                 "Failed to calculate diff between file system and target state"));
  if (auto kept = drop_untracked_entries(*changes, *target); !kept)
    return std::unexpected(std::move(kept.error()));
  invert_change_list(*changes);
  info(fmt::format("Stage {} to parent revision, found {} changes", args.path.display(),
                   changes->size()));
  auto shared_changes = std::make_shared<const std::vector<NodeChange>>(std::move(*changes));

  // The nodes the changes name lose their staged marks (dirty ones keep their dirty action).
  for (auto it = shared_changes->rbegin(); it != shared_changes->rend(); ++it) {
    // The side that names a node of the target state (node ids of another state mean nothing
    // in its blocks).
    const NodeChangeState* side = nullptr;
    if (it->to.state == target->state && names_node(it->to.node)) {
      side = &it->to;
    } else if (it->from.state == target->state && names_node(it->from.node)) {
      side = &it->from;
    }
    if (!side) continue;
    auto held =
        es::with_context<StateError>(ensure_state_block_loaded(*target->state, *target->repository,
                                                               node_block_index(side->node)),
                                     "Failed deserializing state node block");
    if (!held) return std::unexpected(std::move(held.error()));
    auto guard = (*held)->write();
    StateNode& slot = guard->image->nodes[node_slot(side->node)];
    slot.flags &= (slot.flags & nf::Dirty) ? 0x83EF : 0x8007;
    if (guard->mark_modified()) {
      state_track_handle(*target->state, *held, node_block_index(side->node));
      state_mark_modified(*target->state);
    }
  }

  if (auto realized = realize_in_fs_operation(nullptr, target->repository, shared_changes,
                                              std::make_shared<RealizeProgress>(), false, false);
      !realized)
    return std::unexpected(StateError::with_context(std::move(realized.error()),
                                                    "Unable to restore path to selected state"));

  // Restage each changed path: a job each on an explicit queue, run by this thread and helpers
  // (a slot of the bound each), so no thread here waits on work that needs a thread.
  auto bound = std::make_shared<const TaskBound>();
  std::mutex first_lock;
  std::optional<StateError> first;
  std::atomic<bool> failed{false};
  auto offer = [&](std::expected<void, StateError> result) {
    if (result) return;
    failed.store(true);
    std::lock_guard lock(first_lock);
    if (!first) first = std::move(result.error());
  };
  auto queue_restages = [&](rt::WalkQueue& queue) {
    for (const NodeChange& change : *shared_changes) {
      if (failed.load()) return;
      // An entry the target does not hold was only removed from disk: nothing to restage.
      if (change.action == ChangeAction::Delete && !names_node(change.to.node) &&
          !names_node(change.from.node))
        continue;
      if (target->repository->worktree.empty())
        return offer(std::unexpected(
            StateError::from_message("repository context has no working-tree path")));
      const std::string text(change.path.display());
      fs::path disk = target->repository->worktree / text;
      const std::size_t slash = text.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : text.substr(0, slash);
      std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
      auto parent_ref = resolve_state_path(parent, *target->state, *target->repository);
      if (!parent_ref)
        return offer(std::unexpected(
            StateError::with_context(std::move(parent_ref.error()), "Failed to find subnode")));
      auto owner = es::with_context<StateError>(
          open_link_state(
              target->repository, target->state,
              LinkTarget{parent_ref->node, parent_ref->repository_id, parent_ref->state}),
          "Failed to resolve node path in state");
      if (!owner) return offer(std::unexpected(std::move(owner.error())));
      queue.push([&offer, &failed, disk = std::move(disk), name = std::move(name),
                  parent = parent_ref->node, owner = std::move(*owner), path = change.path,
                  shared = args.shared, options = args.options](rt::WalkQueue&) mutable {
        if (failed.load()) return;
        offer(stage_restored_path(std::move(disk), std::move(name), parent, std::move(owner),
                                  std::move(path), std::move(shared), std::move(options)));
      });
    }
  };
  auto walked = run_tree_walk(*bound, queue_restages);
  if (!walked && !first) first = task_join_error(std::move(walked.error()), "Failed to join task");
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace vorn::revision
