#include "vorn-revision/file/unstage.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_internal.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// The path of a child named `name` of the folder at `folder`, as resolve_node_path writes it;
// none when the folder's path could not be resolved, or the name.
std::optional<std::string> child_path(const std::optional<std::string>& folder,
                                      const std::expected<std::string, StateError>& name) {
  if (!folder || !name) return std::nullopt;
  std::string path = *folder;
  if (name->empty()) return path;
  if (!path.empty() && path.back() != '/') path += '/';
  path += *name;
  return path;
}

// One folder of the walk: the next child of its chain to unstage.
struct UnstageLevel {
  std::uint32_t folder;
  std::uint32_t child;
  WalkCheckState walk;
  std::optional<std::string> path;  // none: unresolvable
};

std::expected<UnstageLevel, StateError> open_level(const SharedState& state,
                                                   const Repository& repository,
                                                   std::uint32_t folder,
                                                   std::optional<std::string> folder_path) {
  auto folder_block = ensure_state_block_loaded(*state, repository, node_block_index(folder));
  if (!folder_block) return std::unexpected(std::move(folder_block.error()));
  return UnstageLevel{folder, read_node_record(**folder_block, node_slot(folder)).child,
                      WalkCheckState::for_parent(folder), std::move(folder_path)};
}

// The walk below `folder`, whose path (none: unresolvable) each child's path is built from:
// one name look-up per node instead of a walk to the root per file. Depth first in chain
// order on a stack of its own: a stored chain of folders can be deeper than a thread's stack.
std::expected<void, StateError> unstage_below(const SharedState& state,
                                              const std::shared_ptr<const Repository>& repository,
                                              const std::shared_ptr<UnstageCounters>& counts,
                                              std::uint32_t folder,
                                              std::optional<std::string> folder_path) {
  std::vector<UnstageLevel> levels;
  auto first = open_level(state, *repository, folder, std::move(folder_path));
  if (!first) return std::unexpected(std::move(first.error()));
  levels.push_back(std::move(*first));
  while (!levels.empty()) {
    UnstageLevel& level = levels.back();
    if (ends_chain(level.child)) {
      levels.pop_back();
      continue;
    }
    const std::uint32_t child = level.child;
    std::uint32_t index = node_block_index(child);
    auto block = ensure_state_block_loaded(*state, *repository, index);
    if (!block) return std::unexpected(std::move(block.error()));
    StateNode record = read_node_record(**block, node_slot(child));
    if (auto step = es::with_context<StateError>(
            check_walk_step(record.parent, child, level.folder, level.walk),
            "Invalid node hierarchy in unstage walk");
        !step) {
      return step;
    }
    bool was_clear;
    {
      auto guard = (*block)->write();
      std::uint16_t& flags = guard->image->nodes[node_slot(child)].flags;
      flags &= (flags & node_flags::Dirty) ? 0x83EF : 0x8007;
      was_clear = guard->mark_modified();
    }
    if (was_clear) {
      state_track_handle(*state, *block, index);
      state_mark_modified(*state);
    }
    std::optional<std::string> path =
        child_path(level.path, resolve_node_name(*state, *repository, child));
    level.child = record.sibling;  // `level` is not used past here: the stack may grow
    if (record.is_directory()) {
      counts->directory_unstaged.fetch_add(1);
      auto below = open_level(state, *repository, child, std::move(path));
      if (!below) return std::unexpected(std::move(below.error()));
      levels.push_back(std::move(*below));
    } else {
      counts->file_unstaged.fetch_add(1);
      stage_detail::emit_unstage_file(path ? *path : std::string(), 0);
    }
  }
  return {};
}

}  // namespace

std::expected<void, StateError> unstage_child_nodes(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::shared_ptr<UnstageCounters> counts, std::uint32_t folder) {
  auto path = resolve_node_path(*state, *repository, folder);
  return unstage_below(state, repository, counts, folder,
                       path ? std::optional<std::string>(std::move(*path)) : std::nullopt);
}

io::IoResult<io::IoDirStream> open_directory_listing(std::filesystem::path path) {
  return io::io_read_dir(path);
}

}  // namespace vorn::revision
