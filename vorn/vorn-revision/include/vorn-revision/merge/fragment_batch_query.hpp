#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/remote_storage.hpp"

// The small storage tasks the push starts side by side: one storage query of a batch of
// addresses.
namespace vorn::revision {

// One storage query through `session`: its answer (one status byte per address, in order:
// 0 held, 1 can be copied from an association the server holds, else missing) or the
// transport error, unchanged. Does not look at the list's length.
std::expected<std::vector<std::uint8_t>, error_set::TransportError> query_storage_addresses(
    const storage::EndpointSession& session, std::span<const error_set::Address> addresses);

// A queried batch: the addresses as they were asked (ascending, each once) and the answer.
struct FragmentBatchAnswer {
  std::vector<error_set::Address> batch;
  std::expected<std::vector<std::uint8_t>, error_set::TransportError> answer;
};

// Sorts the batch (48 bytes, hash first), removes repeated entries and asks the storage
// service about it; the sorted batch comes back beside the answer or error.
FragmentBatchAnswer query_fragment_batch(
    std::vector<error_set::Address> batch,
    const std::shared_ptr<const storage::EndpointSession>& session);

}  // namespace vorn::revision
