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

struct Repository;

// What the rewrite of a first-format mutable store asks of the content, branch and sync code
// to tell a record's kind. `record_upgrade_probes` holds the library's own; an absent member
// answers "not held" (or "no key"). None of them fails the rewrite: a probe that cannot answer
// says no.
struct MutableUpgradeProbes {
  // Whether the repository's immutable store holds data at the value (zero context) in the
  // partition.
  std::function<bool(const ImmutableStoreHandle&, const storage::Partition& partition,
                     const storage::Hash& value)>
      immutable_contains;
  // Whether the remote's storage holds data at the value (zero context): one storage query of
  // that address alone, answered 0.
  std::function<bool(const std::shared_ptr<RemoteConnection>&,
                     const std::array<std::uint8_t, 16>& repository, const storage::Hash& value)>
      remote_contains;
  // The metadata record stored under the value, read through `view` (the upgrade's stores and
  // connection, the record's partition as repository), or nothing.
  std::function<std::optional<MetadataBytes>(const Repository& view, const storage::Hash& value)>
      read_metadata_blob;
  // The state address of the revision state stored under the value, read through `view`, or
  // nothing.
  std::function<std::optional<storage::Hash>(const Repository& view, const storage::Hash& value)>
      state_address;
  // The key of the "branch-metadata" record of a branch ID in a partition.
  std::function<storage::Hash(const storage::Partition& partition,
                              const std::array<std::uint8_t, 16>& id)>
      branch_metadata_key;
  // The key of the "repository-metadata" record of a repository ID.
  std::function<storage::Hash(const std::array<std::uint8_t, 16>& id)> repository_metadata_key;
};

// The probes over this library's stores, records and storage query.
MutableUpgradeProbes record_upgrade_probes();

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
