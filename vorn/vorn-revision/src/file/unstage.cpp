#include "vorn-revision/file/unstage.hpp"

#include <nlohmann/json.hpp>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_internal.hpp"

namespace vorn::revision {

namespace es = error_set;

std::expected<void, StateError> unstage_child_nodes(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::shared_ptr<UnstageCounters> counts, std::uint32_t folder) {
  auto folder_block = ensure_state_block_loaded(*state, *repository, node_block_index(folder));
  if (!folder_block) return std::unexpected(std::move(folder_block.error()));
  std::uint32_t child = read_node_record(**folder_block, node_slot(folder)).child;
  WalkCheckState walk = WalkCheckState::for_parent(folder);
  while (!ends_chain(child)) {
    std::uint32_t index = node_block_index(child);
    auto block = ensure_state_block_loaded(*state, *repository, index);
    if (!block) return std::unexpected(std::move(block.error()));
    StateNode record = read_node_record(**block, node_slot(child));
    if (auto step =
            es::with_context<StateError>(check_walk_step(record.parent, child, folder, walk),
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
    if (record.is_directory()) {
      counts->directory_unstaged.fetch_add(1);
      if (auto below = unstage_child_nodes(state, repository, counts, child); !below) return below;
    } else {
      counts->file_unstaged.fetch_add(1);
      auto path = resolve_node_path(*state, *repository, child);
      stage_detail::emit_unstage_file(path ? *path : std::string(), 0);
    }
    child = record.sibling;
  }
  return {};
}

io::IoResult<io::IoDirStream> open_directory_listing(std::filesystem::path path) {
  return io::io_read_dir(path);
}

}  // namespace vorn::revision
