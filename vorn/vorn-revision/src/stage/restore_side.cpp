#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/change/node_change_ops.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using stage_detail::has_all;
using stage_detail::names_node;

namespace {

const char* side_name(MergeResolveSide side) { return selects_theirs(side) ? "other" : "self"; }

std::mutex& body_lock() {
  static std::mutex lock;
  return lock;
}
RestoreDirectoryBody& body_slot() {
  static RestoreDirectoryBody body;
  return body;
}
RestoreDirectoryBody directory_body() {
  std::lock_guard lock(body_lock());
  if (body_slot()) return body_slot();
  return [](RestoreDirectoryArgs args) { return restore_directory_to_selected_state(args); };
}

// The node at `path` in `state`: nothing when the path has no node there. Only a missing
// component is absence; any other failure (an unreadable block) is the run's error, since
// reading it as absent would delete the working file.
std::expected<std::optional<StateNode>, StateError> side_node(const RevisionState& state,
                                                              const Repository& repository,
                                                              const SharedPath& path,
                                                              std::uint32_t* id_out = nullptr) {
  auto resolved = resolve_state_path(path.display(), state, repository);
  if (!resolved) {
    if (resolved.error().kind() == es::Kind::NodeNotFound) return std::nullopt;
    return std::unexpected(StateError::with_context(
        std::move(resolved.error()), fmt::format("Failed to resolve {}", path.display())));
  }
  if (!names_node(resolved->node)) return std::nullopt;
  if (id_out) *id_out = resolved->node;
  if (resolved->repository_id != repository.repository_id) {
    // The node lives in a linked repository; its caller refuses that.
    StateNode marker;
    marker.flags = nf::Link;
    return marker;
  }
  auto node = es::with_context<StateError>(load_state_node(state, repository, resolved->node),
                                           "Failed deserializing state node block");
  if (!node) return std::unexpected(std::move(node.error()));
  return *node;
}

StageScope restore_scope(const std::shared_ptr<StageSharedContext>& shared,
                         const StageOptions& options) {
  return StageScope{shared, nullptr, nullptr, options};
}

std::expected<fs::path, StateError> worktree_root(const Repository& repository) {
  if (repository.worktree.empty())
    return std::unexpected(StateError::from_message("repository context has no working-tree path"));
  return repository.worktree;
}

std::expected<void, StateError> walk_path(const SharedRepository& repository,
                                          const SharedState& staged, const SharedPath& path,
                                          const std::shared_ptr<StageSharedContext>& shared,
                                          const StageOptions& options) {
  auto root = worktree_root(*repository);
  if (!root) return std::unexpected(std::move(root.error()));
  auto walked = stage_path_walk(*root, PathPair::with_capacity(256), repository, staged, path,
                                restore_scope(shared, options), nullptr, 0);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

bool exists_on_disk(const fs::path& path) { return io::io_link_metadata(path).has_value(); }

}  // namespace

void set_restore_directory_body(RestoreDirectoryBody body) {
  std::lock_guard lock(body_lock());
  body_slot() = std::move(body);
}

std::uint16_t merge_resolution_flags(std::uint16_t staged_flags, MergeResolveSide side,
                                     const StateNode* selected, const StateNode* current) {
  std::uint16_t flags = 0;
  if (has_all(staged_flags, nf::StagedMerge))
    flags |= selects_theirs(side) ? nf::StagedMergeTheirs : nf::StagedMergeMine;
  if (has_all(staged_flags, nf::StagedMergeConflict)) flags |= nf::StagedMergeResolved;
  if (selected && !current) {
    flags |= nf::StagedAdd;
  } else if (selected && current) {
    if (selected->address != current->address) flags |= nf::StagedModify;
  } else if (!selected && current) {
    flags |= nf::StagedDelete;
  }
  return flags;
}

std::expected<std::vector<SharedPath>, StateError> collect_staged_merge_paths(
    const Repository& repository, const RevisionState& state, std::uint32_t node,
    const SharedPath& path) {
  std::vector<SharedPath> out;
  std::vector<std::pair<std::uint32_t, SharedPath>> stack{{node, path}};
  while (!stack.empty()) {
    auto [id, at] = std::move(stack.back());
    stack.pop_back();
    auto record = es::with_context<StateError>(load_state_node(state, repository, id),
                                               "Failed deserializing state node block");
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->is_link())
      return std::unexpected(StateError::from_message(
          "Links not yet implemented, cannot perform actions in other repositories"));
    if (record->flags & nf::File) {
      if (has_all(record->flags, nf::StagedMerge)) out.push_back(at);
      continue;
    }
    auto children = list_child_nodes(state, repository, id);
    if (!children) return std::unexpected(std::move(children.error()));
    // Pushed in reverse so the children come out in chain order.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      auto name = resolve_node_name(state, repository, *it);
      if (!name) return std::unexpected(std::move(name.error()));
      stack.emplace_back(*it, at.join(*name));
    }
  }
  return out;
}

std::expected<void, StateError> restore_node_to_working_tree(const SharedRepository& repository,
                                                             const SharedPath& path,
                                                             const StateNode& node) {
  auto begun = filesystem_provider_for(*repository)->begin_operation(repository);
  if (!begun)
    return std::unexpected(StateError::with_context(fs_operation_error(std::move(begun.error())),
                                                    "Failed starting filesystem operation"));
  RealizeContext context;
  context.provider = *begun;
  context.repository = repository;
  context.progress = std::make_shared<RealizeProgress>();
  auto written = realize_file_plain(context, node, path, repository);
  // The change records of this one write are not kept: the restaged file is compared anew.
  (void)(*begun)->take_record_queue();
  auto finished = (*begun)->apply_fs_operations();
  if (!written)
    return std::unexpected(StateError::with_context(
        std::move(written.error()), fmt::format("Failed to write {}", path.display())));
  if (!finished)
    return std::unexpected(StateError::with_context(fs_operation_error(std::move(finished.error())),
                                                    "Failed finishing filesystem operation"));
  return {};
}

std::expected<void, StateError> stage_deleted_path(
    const SharedPath& path, const SharedRepository& repository, const SharedState& staged,
    const std::shared_ptr<StageSharedContext>& shared, const StageOptions& options,
    bool keep_conflict_copies) {
  auto root = worktree_root(*repository);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path disk = *root / std::string(path.display());
  // A file, a link or an empty folder only: a folder still holding entries is never removed
  // with them.
  (void)delete_path(disk);
  if (auto walked = walk_path(repository, staged, path, shared, options); !walked) return walked;
  if (!keep_conflict_copies) remove_conflict_side_files(disk);
  return {};
}

std::expected<void, StateError> restore_paths_to_side(
    std::vector<SharedPath> found, const SharedState& staged, const SharedRepository& repository,
    MergeResolveSide side, const SharedState& selected, const SharedState& current,
    const std::shared_ptr<StageSharedContext>& shared, StageTaskSet& tasks) {
  using stage_detail::info;
  for (const SharedPath& path : found) {
    auto in_staged = resolve_state_path(path.display(), *staged, *repository);
    if (!in_staged || !names_node(in_staged->node)) continue;
    auto loaded =
        es::with_context<StateError>(load_state_node(*staged, *repository, in_staged->node),
                                     "Failed deserializing state node block");
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const StateNode& record = *loaded;

    std::uint32_t selected_id = kNoNode;
    auto selected_node = side_node(*selected, *repository, path, &selected_id);
    if (!selected_node) return std::unexpected(std::move(selected_node.error()));
    auto current_node = side_node(*current, *repository, path);
    if (!current_node) return std::unexpected(std::move(current_node.error()));
    const StateNode* chosen_node = *selected_node ? &**selected_node : nullptr;
    const StateNode* current_one = *current_node ? &**current_node : nullptr;
    const std::uint16_t flags =
        merge_resolution_flags(record.flags, side, chosen_node, current_one);
    // Without merge bits the flags are the add, modify or delete alone.
    const std::uint16_t action = merge_resolution_flags(0, side, chosen_node, current_one);
    info(fmt::format("Stage {} to {} parent revision, node flags {}, merge action: {}",
                     path.display(), side_name(side), node_flags_text(flags),
                     node_flags_text(action)));

    StageOptions options;
    options.case_change = CaseChangeMode::Keep;
    options.node_flags = flags;
    std::array<std::uint8_t, 16> file_id{};
    std::memcpy(file_id.data(), record.address.data() + 32, 16);
    options.file_id = file_id;
    options.no_children = false;
    options.scan = true;

    auto root = worktree_root(*repository);
    if (!root) return std::unexpected(std::move(root.error()));
    const fs::path disk = *root / std::string(path.display());

    if (*selected_node) {
      const StateNode& chosen = **selected_node;
      if (chosen.is_link())
        return std::unexpected(StateError::from_message(
            "Links not yet implemented, cannot perform actions in other repositories"));
      info(fmt::format("Stage {} from {} node {}", path.display(), side_name(side), selected_id));
      if (!(chosen.flags & nf::File)) {
        RestoreDirectoryArgs args{repository, staged, selected, shared, path, selected_id, options};
        tasks.spawn([body = directory_body(), args = std::move(args)]() mutable {
          return body(std::move(args));
        });
        continue;
      }
      if (auto restored = restore_node_to_working_tree(repository, path, chosen); !restored)
        return std::unexpected(StateError::with_context(
            std::move(restored.error()), "Unable to restore path to selected state"));
      if (auto walked = walk_path(repository, staged, path, shared, options); !walked)
        return walked;
      // The conflict is settled: the side copies the merge left beside the file go.
      remove_conflict_side_files(disk);
      continue;
    }

    info(fmt::format("Stage {} from {} deleted node", path.display(), side_name(side)));
    if (auto deleted = stage_deleted_path(path, repository, staged, shared, options, false);
        !deleted)
      return deleted;
    std::string parent(path.display());
    for (;;) {
      const std::size_t slash = parent.rfind('/');
      if (slash == std::string::npos) break;
      parent.resize(slash);
      const SharedPath dir = SharedPath::from_str(parent);
      info(fmt::format("Searching parent directory {} after staging a delete", parent));
      auto on_side = resolve_state_path(parent, *selected, *repository);
      if (on_side && names_node(on_side->node)) break;
      if (!on_side && on_side.error().kind() != es::Kind::NodeNotFound)
        return std::unexpected(
            StateError::with_context(std::move(on_side.error()), "Failed to find subnode"));
      auto in_s = resolve_state_path(parent, *staged, *repository);
      if (!in_s)
        return std::unexpected(
            StateError::with_context(std::move(in_s.error()), "Failed to find subnode"));
      auto children = list_child_nodes(*staged, *repository, in_s->node);
      if (!children)
        return std::unexpected(
            StateError::with_context(std::move(children.error()), "Failed to find subnode"));
      std::size_t valid = 0;
      for (std::uint32_t child : *children) {
        auto c = load_state_node(*staged, *repository, child);
        if (c && !has_all(c->flags, nf::StagedDelete)) ++valid;
      }
      info(fmt::format("Found {} valid children in parent", valid));
      if (valid > 0) break;
      const fs::path dir_disk = *root / parent;
      (void)delete_path(dir_disk);
      if (exists_on_disk(dir_disk)) {
        // Entries the state does not know (untracked or ignored files) stay, with their folder.
        info(fmt::format("Keeping folder {}: it still holds entries on disk", parent));
        break;
      }
      info(fmt::format("Stage {} from {} deleted node", parent, side_name(side)));
      if (auto deleted = stage_deleted_path(dir, repository, staged, shared, options, false);
          !deleted)
        return deleted;
    }
  }
  return {};
}

}  // namespace vorn::revision
