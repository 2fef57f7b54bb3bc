#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

using error_set::Address;

// Makes the fragments at `addresses` local: looks them up in the local store (batches of at
// most 100, side by side), fetches the missing ones through the repository's storage session
// (at most 1000 at a time), checks each fetched fragment against its address and stores it.
// With `recursive`, the children of every fetched fragment list are handled in the next pass,
// one list level per pass, down to 17 levels. Best effort: only the two connection steps fail
// ("connecting to remote for cache", "connecting to remote storage for cache"); a failed
// lookup, fetch, check or store loses that fragment silently. Returns how many addresses were
// found missing (each one fetch). Logs "Cached {missing} / {total} immutable fragments from
// remote in {s}s".
std::expected<std::uint64_t, error_set::TracedInternal> cache_immutable_fragments(
    const SharedRepository& repository, std::vector<Address> addresses, bool recursive);

// Whether the local store holds `address`; a failed lookup is false.
bool immutable_exists(const Repository& repository, const Address& address);

// Sorts ascending (hash bytes, then context bytes) and removes duplicates; a leading
// all-zero hash is dropped.
void normalize_addresses(std::vector<Address>& addresses);

}  // namespace vorn::revision
