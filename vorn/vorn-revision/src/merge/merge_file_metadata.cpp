/*
 * Copies one file's metadata value from the source state of a merge to the staged state, finding
 * the file by path in each because its node numbers may differ. A path missing on either side is
 * logged at debug level and skipped as a success, while a block that cannot be loaded is an error.
 * The install function hooks this into the merge's per-change metadata step.
 */
#include "vorn-revision/merge/merge_file_metadata.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstring>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/merge/merge_realize.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

// One metadata block covers 512 node numbers: node 1000 is in block 1, since 1000 >> 9 is 1.
constexpr std::uint32_t kMetadataSlotBits = 9;
constexpr std::size_t kMetadataValueSize = 32;

// The node at `path`, when the state holds one there.
std::optional<std::uint32_t> metadata_node_at(std::string_view path, const RevisionState& state,
                                              const Repository& repository) {
  // Node number 0 and `kNoNode` both count as no node, as does a failed lookup.
  auto found = resolve_state_path(path, state, repository);
  if (!found || found->node == 0 || found->node == kNoNode) return std::nullopt;
  return found->node;
}

void metadata_skipped(std::string_view side, std::string_view path) {
  if (base::log_level_enabled(base::kLogDebug)) {
    base::vorn_log(
        base::kLogDebug, "vorn_revision::branch::merge",
        fmt::format("Merge metadata skipped due to missing '{}' node for {}", side, path));
  }
}

}  // namespace

std::expected<void, es::MergeError> merge_file_metadata(std::string_view path,
                                                        const SharedState& source,
                                                        const SharedState& staged,
                                                        const SharedRepository& repository) {
  const auto from = metadata_node_at(path, *source, *repository);
  if (!from) {
    metadata_skipped("source", path);
    return {};
  }
  auto source_block = es::with_context<es::MergeError>(
      get_file_metadata_block(*source, *repository, *from >> kMetadataSlotBits),
      "deserializing metadata block");
  if (!source_block) return std::unexpected(std::move(source_block.error()));
  // The value passes through a local copy so that the source block's read lock is released before
  // the staged block's write lock is taken. Holding both could block forever if the two were the
  // same block.
  std::array<std::uint8_t, kMetadataValueSize> value{};
  {
    auto data = (*source_block)->read();
    const auto entry = data->image->entry(*from);
    std::copy_n(entry.begin(), kMetadataValueSize, value.begin());
  }

  const auto to = metadata_node_at(path, *staged, *repository);
  if (!to) {
    metadata_skipped("staged", path);
    return {};
  }
  const std::uint32_t index = *to >> kMetadataSlotBits;
  auto staged_block = es::with_context<es::MergeError>(
      get_file_metadata_block(*staged, *repository, index), "deserializing staged metadata block");
  if (!staged_block) return std::unexpected(std::move(staged_block.error()));
  // Carries the result out of the locked scope, so the block is registered with the state after
  // its write lock is released.
  bool first_mark = false;
  {
    auto data = (*staged_block)->write();
    std::copy(value.begin(), value.end(), data->image->entry(*to).begin());
    first_mark = data->mark_dirty();
  }
  // Only the run that found the block unmarked registers it: once per block however many
  // paths share it.
  if (first_mark) {
    state_insert_block(*staged, *staged_block, index);
    state_mark_modified(*staged);
  }
  return {};
}

void install_merge_file_metadata() {
  // The callback captures nothing and only reorders the arguments. A merge gets this copy step
  // only if the install ran before it.
  set_merge_change_metadata([](const SharedRepository& repository, const SharedState& source,
                               const SharedState& staged, const NodeChange& change) {
    return merge_file_metadata(change.path.display(), source, staged, repository);
  });
}

}  // namespace vorn::revision
