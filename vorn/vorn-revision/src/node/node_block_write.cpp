#include <cstring>

#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

std::expected<WrittenBlock, StateError> write_node_block(const NodeBlockHandle& block,
                                                         const Repository& repository,
                                                         std::uint64_t index) {
  if (auto names = load_block_names(repository, *block); !names)
    return std::unexpected(std::move(names.error()));
  // One snapshot under the write lock: the names, the image that points into them and the
  // edit count belong together (an edit between two separate looks could store an image whose
  // names are missing from the stored name data, with the edit counted as stored). No lock is
  // held while the store works, so an edit of the block never waits for it.
  std::vector<std::uint8_t> names;
  NodeBlockImagePtr image = allocate_zeroed_node_block_image();
  std::uint64_t edits = 0;
  {
    auto g = block->write();
    compact_block_names(*g);
    auto bytes = g->name_bytes();
    names.assign(bytes.begin(), bytes.end());
    const auto live = g->image->bytes();
    std::memcpy(image->mutable_bytes().data(), live.data(), live.size());
    edits = g->edits;
  }
  error_set::Hash names_hash;
  const std::uint64_t flags = state_write_flags(repository, kStateBlockWriteFlags);
  if (!names.empty()) {
    auto written = write_immutable_content(repository, names, flags);
    if (!written) {
      return std::unexpected(error_with_context<StateError>(std::move(written.error()),
                                                            "Failed to serialize node block"));
    }
    names_hash = written->hash;
  }
  image->header.name_table_hash = names_hash.bytes;
  {
    // The live block names the stored data only while it is what was stored.
    auto g = block->write();
    if (g->edits == edits) g->image->header.name_table_hash = names_hash.bytes;
  }
  auto written = write_fixed_record(repository, image->bytes(), flags);
  if (!written) {
    return std::unexpected(error_with_context<StateError>(std::move(written.error()),
                                                          "Failed to serialize node block"));
  }
  return WrittenBlock{static_cast<std::uint32_t>(index), written->hash, edits};
}

}  // namespace vorn::revision
