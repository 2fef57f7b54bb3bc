/*
 * Asks a storage endpoint about a batch of addresses in one query and returns the answer together
 * with the batch as it was sent.
 */
#include "vorn-revision/merge/fragment_batch_query.hpp"

#include <algorithm>

#include "vorn-storage/fragment.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

std::expected<std::vector<std::uint8_t>, es::TransportError> query_storage_addresses(
    const storage::EndpointSession& session, std::span<const es::Address> addresses) {
  return session.endpoint->query(session.session_id, addresses);
}

FragmentBatchAnswer query_fragment_batch(
    std::vector<es::Address> batch,
    const std::shared_ptr<const storage::EndpointSession>& session) {
  // `std::unique` drops only neighbouring duplicates, so the sort must come first: [b, a, b]
  // becomes [a, b].
  if (batch.size() >= 2) std::stable_sort(batch.begin(), batch.end(), storage::address_less);
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  auto answer = query_storage_addresses(*session, batch);
  return FragmentBatchAnswer{std::move(batch), std::move(answer)};
}

}  // namespace vorn::revision
