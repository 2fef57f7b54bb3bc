#pragma once

#include <filesystem>
#include <optional>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_bytes.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Symbolic links in the working tree are file nodes with kModeSymlink whose content is the
// link's text; they are read and compared as links, never followed.

// How the entry at `path` compares with file node `node` when one of the two is a symbolic
// link: nothing when neither is (the caller compares file contents), else whether they hold
// the same thing (a link against a file node, or a file against a link node, never does; two
// links do when the link's text hashes to the node's content hash). Errors are those of the
// look-up and of reading the link.
std::optional<io::IoResult<bool>> link_matches_node(const std::filesystem::path& path,
                                                    const StateNode& node);

// The stored text of a link node (read_immutable_data with the repository's state read
// options); a content over 1 MiB is refused, being no link text.
std::expected<io::IoBytes, error_set::ImmutableDataError> read_link_text(
    const Repository& repository, const error_set::Address& address);

}  // namespace vorn::revision
