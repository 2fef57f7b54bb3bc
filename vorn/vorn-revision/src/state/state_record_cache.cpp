/*
 * Collects the addresses of the records a state's tree refers to and passes them to the immutable
 * store's cache fill in one batch. It is best effort: an unreadable tree ends the work, an
 * unreadable block list is left out, and the result of the fill is ignored.
 */
#include "vorn-revision/state/state_record_cache.hpp"

#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

void cache_state_records(const SharedRepository& repository, const SharedState& state) {
  auto tree = read_state_tree(*state, *repository);
  if (!tree) return;
  std::vector<Address> addresses;
  if (auto blocks = node_block_list_addresses(*repository, *state)) addresses = std::move(*blocks);
  if (auto blocks = file_metadata_block_list_addresses(*repository, *state)) {
    addresses.insert(addresses.end(), blocks->begin(), blocks->end());
  }
  // A zero hash here means the tree names no such record, so there is nothing to fetch.
  for (const error_set::Hash& named : {tree->external_names(), tree->delta_block()}) {
    if (!storage::is_zero_hash(named)) addresses.push_back(Address{named, {}});
  }
  normalize_addresses(addresses);
  if (addresses.empty()) return;
  (void)cache_immutable_fragments(repository, std::move(addresses), true);
}

}  // namespace vorn::revision
