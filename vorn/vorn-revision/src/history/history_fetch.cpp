/*
 * Lists the revision hashes that lead back from a starting revision. It follows parent hashes
 * through locally readable state records and, when one is missing before the walk is complete,
 * asks the remote service for the history from that hash on. State data and metadata that come
 * with the answer are put into the local store, so a later walk can get further without the
 * remote.
 */
#include "vorn-revision/history/history_fetch.hpp"

#include <algorithm>

#include "vorn-base/log.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {
constexpr const char* kTarget = "vorn_revision::find";
constexpr std::size_t kLocalWalk = 100;

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}
}  // namespace

// A repository without a remote gets the NoRemote kind, which callers can tell from a connection
// that failed.
std::expected<std::shared_ptr<transport::RevisionClient>, es::TransportError>
repository_revision_service(const Repository& repository) {
  if (!repository.connection || !repository.connection->has_remote()) {
    return std::unexpected(es::TransportError::make(es::kinds::NoRemote{}));
  }
  auto connection = repository.connection->connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto service = (*connection)->revision_service(repository.partition());
  if (!service) return std::unexpected(es::TransportError::from_message("no revision service"));
  return service;
}

void store_remote_state_data(const Repository& repository,
                             std::span<const transport::RemoteRevision> entries) {
  for (const auto& entry : entries) {
    if (entry.state.size() != StateData::kSize) continue;
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(entry.state.data()), entry.state.size());
    // The signature is the hash of the state bytes, so data that does not match is skipped and
    // never stored under a wrong address. The upload flag is cleared on the write below because
    // the data has just come from the remote.
    if (storage::content_hash(bytes) != entry.signature) continue;
    (void)write_immutable_content(repository, bytes, kStateDataWriteFlags & ~kWriteFlagUpload);
  }
}

std::vector<es::Hash> load_revision_history(const SharedRepository& repository,
                                            const es::Hash& start) {
  std::vector<es::Hash> history;
  history.reserve(kLocalWalk);
  es::Hash cursor = start;
  StateReadOptions options;
  options.flags = {1, 1, 1, 0, 0, 0, 0, 0};
  while (!storage::is_zero_hash(cursor) && history.size() < kLocalWalk) {
    auto record =
        read_fixed_record<StateData::kSize>(*repository, state_content_address(cursor), options);
    if (!record) break;
    history.push_back(cursor);
    cursor = load_hash(&(*record)[StateData::kParentAt]);
  }
  // A zero hash means no parent is left, and 100 entries are enough; only a record that could not
  // be read goes on to the remote. With three records read and the fourth missing, cursor holds
  // the fourth hash and the query starts there.
  if (storage::is_zero_hash(cursor) || history.size() >= kLocalWalk) return history;

  auto service = repository_revision_service(*repository);
  if (!service) return {};
  info("Query remote for revision state history");
  auto page = transport::await_call((*service)->revision_list(transport::BySignature{cursor}));
  if (!page) return {};
  info("Got " + std::to_string(page->items.size()) + " revisions");
  // A server that answers without end does not grow the list (and the cache) without end.
  const std::span<const transport::RemoteRevision> items(
      page->items.data(), std::min(page->items.size(), kRemoteHistoryLimit));
  store_remote_state_data(*repository, items);
  std::vector<Address> metadata;
  metadata.reserve(items.size());
  for (const auto& entry : items) metadata.push_back(state_content_address(entry.metadata));
  (void)cache_immutable_fragments(repository, std::move(metadata), true);
  history.reserve(history.size() + items.size());
  for (const auto& entry : items) history.push_back(entry.signature);
  return history;
}

}  // namespace vorn::revision
