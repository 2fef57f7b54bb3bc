#pragma once

#include <expected>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The record stored under `hash` (all-zero context), read with a 1 MiB limit and checked:
// "bad metadata header", "truncated metadata entry", "metadata entry overruns the buffer";
// read failures under "reading metadata". An all-zero hash is the empty record.
std::expected<MetadataBytes, error_set::MetadataError> read_metadata_blob(
    const Repository& repository, const error_set::Hash& hash);

// Stores `record` and returns its hash: all zero for an empty record (nothing stored);
// "metadata size {n} exceeds 1048576 byte limit; store large values as separate blobs and
// reference them via hash" above 1 MiB; write failures under "writing metadata".
std::expected<error_set::Hash, error_set::MetadataError> write_metadata_blob(
    const Repository& repository, std::span<const std::uint8_t> record);

}  // namespace vorn::revision
