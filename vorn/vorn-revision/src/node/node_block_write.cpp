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
  std::vector<std::uint8_t> names;
  {
    auto g = block->write();
    compact_block_names(*g);
    auto bytes = g->name_bytes();
    names.assign(bytes.begin(), bytes.end());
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
  block->write()->image->header.name_table_hash = names_hash.bytes;
  auto g = block->read();
  auto written = write_fixed_record(repository, g->image->bytes(), flags);
  if (!written) {
    return std::unexpected(error_with_context<StateError>(std::move(written.error()),
                                                          "Failed to serialize node block"));
  }
  return WrittenBlock{static_cast<std::uint32_t>(index), written->hash, g->edits};
}

}  // namespace vorn::revision
