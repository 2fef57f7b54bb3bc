#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/store_selection.hpp"

namespace vorn::revision {

// What the rewrite of a first-format mutable store asks of the content, branch and sync code
// to tell a record's kind. Each is registered by the code that owns the record type; an
// absent member answers "not held" (or "no key"). None of them fails the rewrite: a probe
// that cannot answer says no.
struct MutableUpgradeProbes {
  // Whether the repository's immutable store holds content under the value.
  std::function<bool(const ImmutableStoreHandle&, const storage::Hash& value)> immutable_contains;
  // Whether the remote's storage holds it; connects afresh through the connection each time.
  std::function<bool(const std::shared_ptr<RemoteConnection>&,
                     const std::array<std::uint8_t, 16>& repository, const storage::Hash& value)>
      remote_contains;
  // The metadata record stored under the value (locally or on the remote), or nothing.
  std::function<std::optional<MetadataBytes>(const ImmutableStoreHandle&,
                                             const std::shared_ptr<RemoteConnection>&,
                                             const storage::Hash& value)>
      read_metadata_blob;
  // The state address of the revision state stored under the value, or nothing.
  std::function<std::optional<storage::Hash>(const ImmutableStoreHandle&,
                                             const std::shared_ptr<RemoteConnection>&,
                                             const storage::Hash& value)>
      state_address;
  // The key of the "branch-metadata" record of a branch ID; `leading` is the first 16 bytes
  // of the record being classified (its partition).
  std::function<storage::Hash(const storage::Partition& leading,
                              const std::array<std::uint8_t, 16>& id)>
      branch_metadata_key;
  // The key of the "repository-metadata" record of a repository ID.
  std::function<storage::Hash(const std::array<std::uint8_t, 16>& id)> repository_metadata_key;
};

// Rewrites a mutable store of the first format in place: loads every bucket of its 256 groups
// (256 buckets each), gives every record of a first-format bucket its kind, writes the
// converted buckets and then records version 2 in "version". The kind is carried the way the
// store carries it in its typed keys (byte 2 of the key hash). Does nothing when the store is
// not marked for the upgrade. Without a connection, or for a store in memory, nothing is read.
// A failure before the write phase writes nothing; one during it leaves converted buckets
// converted (a later run skips them) and the version at 1.
std::expected<void, error_set::RepositoryError> upgrade_mutable_store(
    const MutableStoreHandle& store, const ImmutableStoreHandle& immutable,
    const std::shared_ptr<RemoteConnection>& connection,
    const std::array<std::uint8_t, 16>& repository, const MutableUpgradeProbes& probes);

}  // namespace vorn::revision
