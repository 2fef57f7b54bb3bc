#include "vorn-revision/util/fs/symlink_node.hpp"

#include <cstring>
#include <span>

#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

std::optional<io::IoResult<bool>> link_matches_node(const std::filesystem::path& path,
                                                    const StateNode& node) {
  auto own = io::io_link_metadata(path);
  if (!own) {
    if (!node.is_symlink()) return std::nullopt;
    return io::IoResult<bool>(std::unexpected(std::move(own.error())));
  }
  if (!own->is_symlink() && !node.is_symlink()) return std::nullopt;
  if (own->is_symlink() != node.is_symlink()) return io::IoResult<bool>(false);
  auto text = io::io_read_link(path);
  if (!text) return io::IoResult<bool>(std::unexpected(std::move(text.error())));
  if (text->size() != node.size) return io::IoResult<bool>(false);
  const storage::Hash hash = storage::content_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  return io::IoResult<bool>(std::memcmp(hash.bytes.data(), node.address.data(), 32) == 0);
}

std::expected<io::IoBytes, error_set::ImmutableDataError> read_link_text(
    const Repository& repository, const error_set::Address& address) {
  // Link texts are at most a page here; a stored one far longer is no link text.
  constexpr std::uint64_t kMaxLinkText = 1 << 20;
  StateReadOptions read = state_block_read_options(repository);
  read.max_size = kMaxLinkText;
  return read_immutable_data(repository, address, read);
}

}  // namespace vorn::revision
