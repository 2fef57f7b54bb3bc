#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

// The mutable-store key of an instance's registration: BLAKE3 over "hvc",
// "instance-metadata" and the id's text form.
error_set::Hash instance_key(const InstanceId& id);

// Registrations compare working-tree paths in normalize_path form.

// Writes the instance's registration (id, normalised working tree, time) and files it under
// the instance key. Needs the repository's write token.
RepositoryResult<void> register_instance(const Repository& repository);

struct InstanceRegistration {
  InstanceId id;
  std::string path;
  std::uint64_t created = 0;
};
// Every registration in the mutable store that reads as one, in the store's order; a cleared
// pointer, an unreadable record and a zero id each cost one entry. Fails only when the
// repository has no mutable store to list ("failed to list instances").
RepositoryResult<std::vector<InstanceRegistration>> list_instances(const Repository& repository);
// The same, empty when the listing fails.
std::vector<InstanceRegistration> list_instance_registrations(const Repository& repository);

// The instance ID of a working copy whose "instance" file is missing: recovered from the
// registration of the same working tree, else new; the file is written.
RepositoryResult<InstanceId> settle_instance_id(const std::filesystem::path& worktree,
                                                const std::filesystem::path& repository_folder,
                                                const RepositoryId& repository,
                                                const ImmutableStoreHandle& immutable,
                                                const MutableStoreHandle& mutable_store);

// What an open with a write token finishes: the registration, and the move of anchors kept
// in files by older clients into the mutable store.
RepositoryResult<void> complete_write_open(const Repository& repository);

// Writes the 16 bytes of the id as the whole file.
io::IoResult<void> write_instance_file(const std::filesystem::path& path, const InstanceId& id);

}  // namespace vorn::revision
