#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "vorn-storage/read.hpp"

namespace vorn::storage {

// The content hash of a file on disk, as the engine would address it: all zeros for an
// empty file, BLAKE3 of the bytes up to one fragment, else the hash of its fragment list.
// When `expected_address` names a stored list of the file's length, the file is compared
// with that list chunk by chunk and, when every chunk matches, its hash is the answer
// without chunking the file. Errors carry the context "hashing file".
std::expected<Hash, StorageError> hash_file(const ReadContext& context,
                                            const std::filesystem::path& path,
                                            std::optional<std::uint64_t> expected_size,
                                            std::optional<Address> expected_address);

// Whether a file on disk holds the content stored under `expected_address`. Reads none of
// the file when its size differs from `expected_size`; stops at the first differing chunk of
// a stored list. Errors carry the context "comparing file against stored content".
std::expected<bool, StorageError> compare_file_with_stored(
    const ReadContext& context, const std::filesystem::path& path,
    std::optional<std::uint64_t> expected_size, const Address& expected_address);

enum class FileComparison : std::uint8_t { Same = 0, Different = 1, Failed = 2 };

// A working-tree file against its node's stored size and address: Different without
// touching the file when `disk_size` differs; a failed comparison is Failed (its error
// dropped). The only error: "repository context has no working-tree path".
std::expected<FileComparison, StorageError> compare_node_with_file(
    const ReadContext& context, const std::optional<std::filesystem::path>& working_tree,
    std::uint64_t disk_size, std::uint64_t node_size, const Address& node_address,
    const std::filesystem::path& relative_path);

}  // namespace vorn::storage
