#include <cstring>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/merge/fragment_batch_query.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/mutable_upgrade.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/write.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

MutableUpgradeProbes record_upgrade_probes() {
  MutableUpgradeProbes p;
  p.immutable_contains = [](const ImmutableStoreHandle& store, const storage::Partition& partition,
                            const storage::Hash& value) {
    if (!store) return false;
    return storage::resolve_local_fragment(*store, partition, state_content_address(value))
        .holds_fragment();
  };
  p.remote_contains = [](const std::shared_ptr<RemoteConnection>& connection,
                         const std::array<std::uint8_t, 16>& repository,
                         const storage::Hash& value) {
    if (!connection) return false;
    auto session = connection_storage_session(*connection, call_session_key(), repository);
    if (!session || !*session) return false;
    const es::Address address = state_content_address(value);
    auto answer = query_storage_addresses(**session, std::span<const es::Address>(&address, 1));
    return answer && !answer->empty() && answer->front() == 0;
  };
  p.read_metadata_blob = [](const Repository& view,
                            const storage::Hash& value) -> std::optional<MetadataBytes> {
    auto record = read_metadata_blob(view, value);
    if (!record) return std::nullopt;
    return std::move(*record);
  };
  p.state_address = [](const Repository& view,
                       const storage::Hash& value) -> std::optional<storage::Hash> {
    auto state = read_state_data(state_content_address(value), view);
    if (!state) return std::nullopt;
    return state_address(**state);
  };
  p.branch_metadata_key = [](const storage::Partition& partition,
                             const std::array<std::uint8_t, 16>& id) {
    RepositoryId repository;
    std::memcpy(repository.data(), partition.bytes.data(), 16);
    return branch_key_address("branch-metadata", repository, id).hash;
  };
  p.repository_metadata_key = [](const std::array<std::uint8_t, 16>& id) {
    return repository_metadata_key(id);
  };
  return p;
}

}  // namespace vorn::revision
