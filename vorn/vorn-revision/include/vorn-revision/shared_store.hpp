#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository_config.hpp"

namespace vorn::revision {

template <class T>
using SharedStoreResult = std::expected<T, error_set::SharedStoreError>;

// The remote folder of a repository: the configured root joined with the remote key's folder
// name, else what the global configuration records or derives.
SharedStoreResult<std::filesystem::path> resolve_shared_store_path(
    const std::optional<std::string>& shared_store_path,
    const std::optional<std::string>& remote_url);

// "shared_store" in the remote folder, else "global_store", else SharedStoreNotFound.
SharedStoreResult<std::filesystem::path> find_shared_store_folder(
    const std::filesystem::path& remote_folder);

// Makes sure the shared store of the repository's remote exists when the configuration asks
// for one: finds it, takes over a legacy store of the same remote from the parent folder, or
// creates it, and records a newly placed store in the global configuration. A store folder
// that an interrupted creation left without its configuration is completed for this remote.
SharedStoreResult<void> ensure_shared_store(const RepositoryConfig& config);

// The store folder of the repository's shared store, nothing when it uses none; checks that
// the store serves the repository's remote. Creates nothing.
SharedStoreResult<std::optional<std::filesystem::path>> locate_shared_store(
    const RepositoryConfig& config);

}  // namespace vorn::revision
