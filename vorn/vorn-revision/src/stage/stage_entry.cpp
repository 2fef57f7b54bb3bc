/*
 * Stages one file system entry by path: it reads the entry's metadata, takes the parent from the
 * path and hands both to stage_node with a lookup hint, so the search for an existing node happens
 * there; a failed metadata read ends the task before the state is touched.
 */
#include <fmt/format.h>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

std::expected<StateNodeRef, StateError> stage_entry_task(
    std::filesystem::path disk_path, std::string name, std::shared_ptr<const Repository> repository,
    SharedState state, SharedPath path, std::shared_ptr<StageSharedContext> shared,
    StageOptions options, std::uint32_t parent) {
  auto meta = io::io_link_metadata(disk_path);
  if (!meta) {
    return std::unexpected(StateError::with_context(
        std::move(meta.error()), fmt::format("Failed to query file system metadata for path {}",
                                             facilities::text::utf8_lossy(disk_path.string()))));
  }
  // Node staging takes the entry's parents: it joins the name to both.
  std::string_view text = path.display();
  // For "a/b.txt" the parent becomes "a"; without a slash it stays empty, which stage_node takes
  // as the top level.
  const std::size_t slash = text.rfind('/');
  const SharedPath parent_path =
      slash == std::string_view::npos ? SharedPath() : SharedPath::from_str(text.substr(0, slash));
  StageScope scope;
  scope.shared = std::move(shared);
  scope.options = std::move(options);
  return stage_node(StageEntryMeta::of(*meta), std::move(name), ChildHint::lookup(), repository,
                    state, disk_path.parent_path(), parent_path, scope, parent);
}

}  // namespace vorn::revision
