#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Writes a metadata record as one immutable content item of the repository; the empty record
// is not written (all-zero hash). Context "writing metadata".
RepositoryResult<error_set::Hash> write_repository_blob(const Repository& repository,
                                                        std::span<const std::uint8_t> record);
// Reads the record stored under `hash` (local store, then the remote's storage when the
// repository has a remote), at most 1 MiB, and validates it. Context "reading metadata"; when
// neither holds it, the local failure.
RepositoryResult<MetadataBytes> read_repository_blob(const Repository& repository,
                                                     const error_set::Hash& hash);

// The descriptive record of a repository, written once when it is created.
struct RepositoryMetadata {
  std::string name;
  std::string description;
  std::array<std::uint8_t, 16> default_branch{};
  std::string default_branch_name;
  std::string creator;
  std::uint64_t created = 0;
  friend bool operator==(const RepositoryMetadata&, const RepositoryMetadata&) = default;
};

// Mutable-store keys: BLAKE3 over "hvc", the entry name and the id's text (metadata pointer,
// partition = repository id, kind 4) or the repository name (name-to-id, partition zero,
// kind 5).
error_set::Hash repository_metadata_key(const RepositoryId& repository);
error_set::Hash repository_name_key(std::string_view name);

// The record with its six keys in their order.
MetadataResult<MetadataBytes> repository_metadata_record(const RepositoryMetadata& metadata);
RepositoryResult<error_set::Hash> write_repository_metadata(const Repository& repository,
                                                            const RepositoryMetadata& metadata);
// Both need a repository that may write its mutable store (WriteRequired otherwise); context
// "Failed to store repository metadata".
RepositoryResult<void> store_repository_metadata_hash(const Repository& repository,
                                                      const error_set::Hash& hash);
RepositoryResult<void> store_repository_id_for_name(const Repository& repository,
                                                    std::string_view name, const RepositoryId& id);

// The hash of the repository's record: from the mutable store, else from the remote's
// repository service (cached locally when the repository may write). When neither answers
// the local failure ("Failed to load repository metadata") is the result.
RepositoryResult<error_set::Hash> load_repository_metadata_address(const Repository& repository);
// Reads the record; an unreadable one is "Repository not found", a missing or wrong-sized
// value "Failed to deserialize repository metadata".
RepositoryResult<RepositoryMetadata> load_repository_metadata(const Repository& repository,
                                                              const error_set::Hash& hash);

}  // namespace vorn::revision
